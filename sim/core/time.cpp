#include "core/time.h"

namespace varnel::sim {

Scheduler::Id Scheduler::at(Time when, Action action) {
    if (when < now_) when = now_;
    const Id id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(action));
    index_.emplace(id, when);
    return id;
}

bool Scheduler::cancel(Id id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
    return true;
}

std::optional<Time> Scheduler::next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.when;
}

void Scheduler::run_due() { advance_to(now_); }

void Scheduler::advance_to(Time t) {
    while (!queue_.empty() && queue_.begin()->first.when <= t) {
        auto node = queue_.extract(queue_.begin());
        index_.erase(node.key().id);
        if (node.key().when > now_) now_ = node.key().when;
        node.mapped()();
    }
    if (t > now_) now_ = t;
}

}  // namespace varnel::sim
