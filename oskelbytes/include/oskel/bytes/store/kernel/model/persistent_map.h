#pragma once

// An immutable ordered map that shares structure between versions: every change returns a new
// root built by copying only the nodes on the changed path (a randomised balanced search tree, a
// treap), so a change costs O(log n) and a copy of the map costs one reference count. Nodes hold
// their entry by a shared pointer, so copying a path copies no keys or values. A version
// never changes once built, so any number of threads may read one while another builds the next;
// nodes are held by atomically reference-counted pointers and freed with the last version using
// them.
//
// A node may carry a summary of its subtree (`Summary`, computed bottom-up whenever a node is
// built), which lets callers prune searches; the default carries nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace oskel::bytes {

// The summary that carries nothing.
struct NoSummary {
  struct type {};
  template <class K, class V>
  static type make(const K&, const V&, const type*, const type*) {
    return {};
  }
};

namespace persistent_map_detail {
// Node priorities: any well-spread sequence keeps the tree balanced in expectation.
inline std::uint64_t next_priority() {
  thread_local std::uint64_t state =
      0x9e3779b97f4a7c15ULL ^ reinterpret_cast<std::uintptr_t>(&state);
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
}  // namespace persistent_map_detail

template <class K, class V, class Less = std::less<K>, class Summary = NoSummary>
class PersistentMap {
 public:
  using value_type = std::pair<K, V>;
  using summary_type = typename Summary::type;

  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  // An entry, shared by every node that files it: copying a path copies no keys or values.
  using EntryPtr = std::shared_ptr<const value_type>;
  struct Node {
    explicit Node(EntryPtr e) : entry(std::move(e)) {}

    EntryPtr entry;
    std::uint64_t priority = 0;
    std::size_t size = 1;
    NodePtr left;
    NodePtr right;
    [[no_unique_address]] summary_type summary;

    const value_type& kv() const { return *entry; }
    const K& key() const { return entry->first; }
    const V& value() const { return entry->second; }
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return stack_.back()->kv(); }
    pointer operator->() const { return &stack_.back()->kv(); }
    const_iterator& operator++() {
      const Node* n = stack_.back();
      stack_.pop_back();
      push_left(n->right.get());
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.stack_.empty() || b.stack_.empty()) return a.stack_.empty() == b.stack_.empty();
      return a.stack_.back() == b.stack_.back();
    }

   private:
    friend class PersistentMap;
    void push_left(const Node* n) {
      for (; n != nullptr; n = n->left.get()) stack_.push_back(n);
    }
    std::vector<const Node*> stack_;
  };

  PersistentMap() = default;

  bool empty() const { return !root_; }
  std::size_t size() const { return root_ ? root_->size : 0; }
  // The root node: two versions with the same root hold the same entries (and share them).
  const Node* root() const { return root_.get(); }

  const_iterator begin() const {
    const_iterator it;
    it.push_left(root_.get());
    return it;
  }
  const_iterator end() const { return {}; }

  // The value under `key`, or null.
  const V* find(const K& key) const {
    const Node* n = root_.get();
    while (n != nullptr) {
      if (less_(key, n->key())) {
        n = n->left.get();
      } else if (less_(n->key(), key)) {
        n = n->right.get();
      } else {
        return &n->value();
      }
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // The smallest and the largest entry, or null when empty.
  const value_type* first() const {
    const Node* n = root_.get();
    if (n == nullptr) return nullptr;
    while (n->left) n = n->left.get();
    return &n->kv();
  }
  const value_type* last() const {
    const Node* n = root_.get();
    if (n == nullptr) return nullptr;
    while (n->right) n = n->right.get();
    return &n->kv();
  }
  // The largest entry whose key is <= `key`, and the smallest whose key is >= `key`, or null.
  const value_type* floor(const K& key) const {
    const value_type* best = nullptr;
    for (const Node* n = root_.get(); n != nullptr;) {
      if (less_(key, n->key())) {
        n = n->left.get();
      } else {
        best = &n->kv();
        n = n->right.get();
      }
    }
    return best;
  }
  const value_type* ceil(const K& key) const {
    const value_type* best = nullptr;
    for (const Node* n = root_.get(); n != nullptr;) {
      if (less_(n->key(), key)) {
        n = n->right.get();
      } else {
        best = &n->kv();
        n = n->left.get();
      }
    }
    return best;
  }

  // Adds `key` -> `value` unless the key is present; answers whether it added.
  bool insert(const K& key, V value) {
    bool changed = false;
    NodePtr r = put(root_, key, value, false, changed);
    if (changed) root_ = std::move(r);
    return changed;
  }
  // Sets `key` -> `value`, replacing any value present.
  void insert_or_assign(const K& key, V value) {
    bool changed = false;
    root_ = put(root_, key, value, true, changed);
  }
  // Removes `key`; gives the removed value, or none when the key was absent.
  std::optional<V> erase(const K& key) {
    std::optional<V> out;
    NodePtr r = remove(root_, key, out);
    if (out) root_ = std::move(r);
    return out;
  }

 private:
  static NodePtr make(const EntryPtr& entry, std::uint64_t priority, NodePtr left, NodePtr right) {
    auto n = std::make_shared<Node>(entry);
    return finish(std::move(n), priority, std::move(left), std::move(right));
  }
  static NodePtr make(const K& key, V&& value, std::uint64_t priority, NodePtr left,
                      NodePtr right) {
    auto n = std::make_shared<Node>(std::make_shared<const value_type>(key, std::move(value)));
    return finish(std::move(n), priority, std::move(left), std::move(right));
  }
  static NodePtr finish(std::shared_ptr<Node> n, std::uint64_t priority, NodePtr left,
                        NodePtr right) {
    n->priority = priority;
    n->size = 1 + (left ? left->size : 0) + (right ? right->size : 0);
    n->left = std::move(left);
    n->right = std::move(right);
    n->summary = Summary::make(n->key(), n->value(), n->left ? &n->left->summary : nullptr,
                               n->right ? &n->right->summary : nullptr);
    return n;
  }

  NodePtr put(const NodePtr& n, const K& key, V& value, bool replace, bool& changed) const {
    if (!n) {
      changed = true;
      return make(key, std::move(value), persistent_map_detail::next_priority(), nullptr, nullptr);
    }
    if (less_(key, n->key())) {
      NodePtr l = put(n->left, key, value, replace, changed);
      if (!changed) return n;
      if (l->priority > n->priority) {
        NodePtr moved = make(n->entry, n->priority, l->right, n->right);
        return make(l->entry, l->priority, l->left, std::move(moved));
      }
      return make(n->entry, n->priority, std::move(l), n->right);
    }
    if (less_(n->key(), key)) {
      NodePtr r = put(n->right, key, value, replace, changed);
      if (!changed) return n;
      if (r->priority > n->priority) {
        NodePtr moved = make(n->entry, n->priority, n->left, r->left);
        return make(r->entry, r->priority, std::move(moved), r->right);
      }
      return make(n->entry, n->priority, n->left, std::move(r));
    }
    if (!replace) return n;
    changed = true;
    return make(key, std::move(value), n->priority, n->left, n->right);
  }

  NodePtr remove(const NodePtr& n, const K& key, std::optional<V>& out) const {
    if (!n) return n;
    if (less_(key, n->key())) {
      NodePtr l = remove(n->left, key, out);
      if (!out) return n;
      return make(n->entry, n->priority, std::move(l), n->right);
    }
    if (less_(n->key(), key)) {
      NodePtr r = remove(n->right, key, out);
      if (!out) return n;
      return make(n->entry, n->priority, n->left, std::move(r));
    }
    out = n->value();
    return merge(n->left, n->right);
  }

  static NodePtr merge(const NodePtr& a, const NodePtr& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority > b->priority) return make(a->entry, a->priority, a->left, merge(a->right, b));
    return make(b->entry, b->priority, merge(a, b->left), b->right);
  }

  NodePtr root_;
  [[no_unique_address]] Less less_{};
};

}  // namespace oskel::bytes
