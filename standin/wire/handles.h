// Per-record state of the libraries lives in a library-side object; the
// record holds only its handle. The table is the one lock-guarded global.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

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

}  // namespace ovix::wire
