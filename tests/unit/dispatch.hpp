// Commands through the real dispatcher on a headless application.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "commands.hpp"
#include "shell/fixture.hpp"

namespace testing_support {

// Answers the fixture's command requests with the real dispatcher over its shared state.
inline void route_commands(HeadlessFixture& fixture) {
    fixture.shell->set_command_handler([state = fixture.state](shell::InvokeRequest request) {
        return commands::dispatch_command(state, std::move(request));
    });
}

// An outcome as text, so that expected and received outcomes compare as strings.
inline std::string shown(const shell::InvokeOutcome& outcome) {
    return outcome ? "ok " + *outcome : "error " + outcome.error();
}

// Runs one request from the overlay page through the real dispatcher and yields its answer.
inline shell::InvokeOutcome invoke_one(HeadlessFixture& fixture, std::string command,
                                       nlohmann::json args = nlohmann::json::object()) {
    route_commands(fixture);
    const auto id = fixture.shell->invoke("rivivud", std::move(command), std::move(args));
    for (const auto& answer : fixture.shell->wait_for_answers(id)) {
        if (answer.request == id) return answer.outcome;
    }
    ADD_FAILURE() << "no answer";
    return util::unexpected(std::string("no answer"));
}

}  // namespace testing_support
