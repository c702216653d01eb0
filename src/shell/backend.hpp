// What an application shell implements behind `AppHandle`, and what every shell shares: the
// command handler that requests are delivered to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace shell {

// Takes one request; false when the command name is unknown (the shell then answers with its
// not-found text).
using CommandHandler = std::function<bool(InvokeRequest)>;

// The text a shell rejects an unknown command with.
std::string command_not_found(std::string_view name);

class Backend {
  public:
    virtual ~Backend() = default;

    // `payload` is JSON text. Thread-safe.
    virtual void emit(std::string_view event, std::string payload) = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual ShellResult<std::vector<Monitor>> available_monitors() = 0;
    virtual ShellResult<std::shared_ptr<Window>> create_window(const WindowConfig& definition) = 0;
    virtual const AppConfig& config() const = 0;
    virtual ChildSpawner& children() = 0;
    virtual GlobalShortcuts& shortcuts() = 0;
    virtual rt::Handle runtime() const = 0;
    virtual void request_relaunch() = 0;

    // Set once, before the event loop delivers the first request.
    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

  protected:
    // Hands `request` to the command handler; answers an unknown name with the not-found text.
    void deliver(InvokeRequest request);

  private:
    CommandHandler handler_;
};

}  // namespace shell
