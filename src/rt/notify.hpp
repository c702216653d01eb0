// Change notifier: `notify_waiters` wakes every task registered at that moment and stores no
// permit, so a notification with nobody registered is lost. Register before checking the
// condition, then wait:
//     auto notified = changed.notified();
//     if (condition_holds()) co_return;
//     co_await notified.wait();
#pragma once

#include <list>

#include "rt/parked.hpp"
#include "rt/runtime.hpp"

namespace rt {

class Notify {
    struct Shared;

  public:
    class Notified {
      public:
        Notified(Notified&&) noexcept = default;
        Notified& operator=(Notified&&) = delete;
        ~Notified();

        // Completes once a notification came after registration (at once if one already did).
        Task<void> wait();

      private:
        friend class Notify;
        struct Entry;
        Notified(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
            : shared_(std::move(shared)), entry_(std::move(entry)) {}

        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Entry> entry_;
    };

    Notify();
    [[nodiscard]] Notified notified() const;
    void notify_waiters() const;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace rt
