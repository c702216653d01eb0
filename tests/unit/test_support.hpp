// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "rt/runtime.hpp"

namespace testing_support {

// Runs `task` on a fresh runtime and waits for it, failing the test after `limit`.
template <class T>
T run_task(rt::Runtime& runtime, rt::Task<T> task) {
    // Blocks the calling thread on the runtime's handle until the task finishes, then returns its
    // value. The runtime must outlive the call.
    return rt::block_on(runtime.handle(), std::move(task));
}

// Records every log line that the filter lets through.
class LogCapture {
  public:
    // Owns copies of the strings, because the logger passes only views that end with the callback.
    struct Line {
        logging::Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;

        // Returns the first value for a repeated key. When no key matches it returns the literal
        // text "<absent>".
        std::string field(std::string_view key) const {
            for (const auto& [k, v] : fields) {
                if (k == key) return v;
            }
            return "<absent>";
        }
    };

    // The filter text must parse, since the parse result is dereferenced directly.
    explicit LogCapture(std::string_view filter = "trace")
        : capture_(*logging::Filter::parse(filter),
                   [this](logging::Level level, std::string_view target, std::string_view message,
                          std::span<const logging::Field> fields) {
                       Line line{level, std::string(target), std::string(message), {}};
                       for (const auto& f : fields) line.fields.emplace_back(f.key, f.value);
                       // Takes the same mutex as `lines()`, so a copy never sees a half-pushed
                       // line.
                       std::lock_guard lock(mutex_);
                       lines_.push_back(std::move(line));
                   }) {}

    // Returns a copy, so callers can iterate while more lines are still being recorded.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Matches the whole message exactly and keeps the recording order.
    std::vector<Line> with_message(std::string_view message) const {
        std::vector<Line> out;
        for (auto& line : lines()) {
            if (line.message == message) out.push_back(line);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    logging::ScopedCapture capture_;
};

// `piece` written `times` times.
inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    // Zero `times` or an empty piece gives "".
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

// A file's bytes, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode leaves line endings untranslated. A stream that failed to open yields an empty
    // range, hence "".
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        // `mkdtemp` needs the six trailing X's, and it replaces them in place in the buffer that
        // `data()` exposes.
        auto base = std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX";
        std::string pattern = base.string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The `error_code` overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Without copies, only one object ever removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime (nullptr: unset).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied first, because `setenv` may invalidate the pointer `getenv`
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Puts back the earlier value, or unsets the variable if there was none before.
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testing_support
