#include "shell/process.hpp"

namespace shell {
namespace {

// Placeholder until the pipe-based spawner lands: every start fails.
class UnavailableSpawner final : public ChildSpawner {
public:
    util::Expected<SpawnedChild, std::string> spawn(const std::string& name) override {
        return util::unexpected("cannot start " + name + ": child processes are not available");
    }
};

}  // namespace

std::shared_ptr<ChildSpawner> bundled_spawner() { return std::make_shared<UnavailableSpawner>(); }

}  // namespace shell
