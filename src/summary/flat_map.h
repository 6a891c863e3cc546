// FlatMap: a table from integer keys to small values kept in one vector sorted by key,
// for the maps inside decoded records (message index offsets, message counts). A decoder
// appends entries in file order and calls finish() once: entries are then sorted by key
// and, of several entries with one key, the last one appended is kept. Compared with a
// node-based map this costs one allocation per record instead of one per entry.
// Read-only after finish(); lookups before it are not allowed. Plain value.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnwick::summary {

template <class K, class V>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  void reserve(size_t n) { entries_.reserve(n); }
  void append(K key, V value) { entries_.emplace_back(key, std::move(value)); }

  // Sorts by key; a later entry of a key replaces an earlier one.
  void finish() {
    const auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    const auto notAscending = [](const value_type& a, const value_type& b) {
      return a.first >= b.first;
    };
    if (std::adjacent_find(entries_.begin(), entries_.end(), notAscending) == entries_.end()) {
      return;  // strictly ascending already, as writers emit them
    }
    if (entries_.size() <= kSmall) {
      // Insertion sort: stable, and unlike stable_sort it needs no scratch buffer.
      for (size_t i = 1; i < entries_.size(); ++i) {
        value_type e = std::move(entries_[i]);
        size_t j = i;
        for (; j > 0 && byKey(e, entries_[j - 1]); --j)
          entries_[j] = std::move(entries_[j - 1]);
        entries_[j] = std::move(e);
      }
    } else {
      std::stable_sort(entries_.begin(), entries_.end(), byKey);
    }
    auto out = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = it + 1;
      while (next != entries_.end() && next->first == it->first)
        it = next++;
      if (out != it) *out = std::move(*it);
      ++out;
      it = next;
    }
    entries_.erase(out, entries_.end());
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  const_iterator find(const K& key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const value_type& e, const K& k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(const K& key) const { return find(key) != end(); }
  // Like std::map::at: a missing key is a caller's error.
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: key not found");
    return it->second;
  }

  bool operator==(const FlatMap&) const = default;

 private:
  static constexpr size_t kSmall = 32;
  std::vector<value_type> entries_;
};

}  // namespace tarnwick::summary
