#include "lib.hpp"

#include "config.hpp"
#include "logging.hpp"

namespace app {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib";

config::Config load_or_defaults() {
    auto loaded = config::load_config();
    if (loaded) return std::move(*loaded);
    logging::error(kTarget, "failed to load config; using defaults",
                   logging::field("error", loaded.error().display()));
    return config::config_defaults();
}

}  // namespace

int run() {
    logging::install(logging::options_from_environment());
    const auto config = load_or_defaults();
    (void)config;
    return 0;
}

}  // namespace app
