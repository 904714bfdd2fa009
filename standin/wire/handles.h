// Per-record state of the libraries lives in a library-side object; the
// record holds only its handle. The table is the one lock-guarded global.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ovix::wire {

template <class T>
class HandleTable {
public:
    // Never 0, so a zeroed record holds no handle.
    uint32_t Add(std::unique_ptr<T> item)
    {
        std::lock_guard<std::mutex> lock(mu_);
        do
            ++next_;
        while (next_ == 0 || items_.count(next_));
        items_.emplace(next_, std::move(item));
        return next_;
    }
    T *Find(uint32_t handle)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = items_.find(handle);
        return it == items_.end() ? nullptr : it->second.get();
    }
    void Remove(uint32_t handle)
    {
        std::unique_ptr<T> gone;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = items_.find(handle);
            if (it == items_.end())
                return;
            gone = std::move(it->second);
            items_.erase(it);
        }
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return items_.size();
    }

private:
    std::mutex mu_;
    std::unordered_map<uint32_t, std::unique_ptr<T>> items_;
    uint32_t next_ = 0;
};

// The handles a library has given out, for the sweep of bindings whose
// connection is gone: a record initialised again while open forgets its
// handle, and only the library can still release what it held.
class IssuedHandles {
public:
    void Note(uint32_t handle)
    {
        std::lock_guard<std::mutex> lock(mu_);
        handles_.push_back(handle);
    }
    // Forgets the handles the table no longer holds; with mayRelease, also
    // removes from the table each binding for which gone(binding) holds. The
    // list never outgrows the table.
    template <class T, class Gone>
    void Sweep(HandleTable<T> &table, bool mayRelease, Gone gone)
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t kept = 0;
        for (const uint32_t h : handles_) {
            T *item = table.Find(h);
            if (!item)
                continue;  // closed by its record
            if (mayRelease && gone(item)) {
                table.Remove(h);
                continue;
            }
            handles_[kept++] = h;
        }
        handles_.resize(kept);
    }

private:
    std::mutex mu_;
    std::vector<uint32_t> handles_;
};

}  // namespace ovix::wire
