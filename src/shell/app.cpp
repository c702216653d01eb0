/*
 * Forwards each AppHandle operation to the shared backend, turning JSON payloads into compact text
 * for emit. It also implements the delivery every backend shares, which rejects an unknown command
 * with the not-found text.
 */
#include "shell/app.hpp"

#include "shell/backend.hpp"

namespace shell {

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// The original reply is moved into a shared pointer, and the request carries a forwarding reply
// instead. When there is no handler, or the handler returns false, this function still holds the
// reply and rejects it. When the handler takes the request, its answers reach the same reply.
void Backend::deliver(InvokeRequest request) {
    // The name is copied first because the request is moved into the handler before the rejection
    // may need it.
    const std::string name = request.command;
    // The handler consumes the request only when it takes it; an unknown name leaves it here.
    auto reply = std::make_shared<InvokeReply>(std::move(request.reply));
    request.reply =
        InvokeReply([reply](InvokeOutcome outcome) { reply->send(std::move(outcome)); });
    if (!handler_ || !handler_(std::move(request))) reply->reject(command_not_found(name));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    backend_->emit(event, payload.dump());
}

// An ordered_json payload dumps its members in insertion order rather than sorted.
void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    backend_->emit(event, payload.dump());
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
    return backend_->window(label);
}

ShellResult<std::vector<Monitor>> AppHandle::available_monitors() const {
    return backend_->available_monitors();
}

ShellResult<std::shared_ptr<Window>> AppHandle::create_window(
    const WindowConfig& definition) const {
    return backend_->create_window(definition);
}

const AppConfig& AppHandle::config() const {
    return backend_->config();
}

ChildSpawner& AppHandle::children() const {
    return backend_->children();
}

GlobalShortcuts& AppHandle::shortcuts() const {
    return backend_->shortcuts();
}

rt::Handle AppHandle::runtime() const {
    return backend_->runtime();
}

void AppHandle::request_relaunch() const {
    backend_->request_relaunch();
}

}  // namespace shell
