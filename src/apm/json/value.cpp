#include "apm/json/value.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace apm::json {
void Value::CopyFrom(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (const auto* a = std::get_if<Array>(&from->v)) {
      auto& out = to->v.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &out[i]);
    } else if (const auto* o = std::get_if<Object>(&from->v)) {
      auto& out = to->v.emplace<Object>();
      for (const auto& [k, e] : *o) work.emplace_back(&e, &out[k]);
    } else {
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (!std::is_same_v<X, Array> && !std::is_same_v<X, Object>) to->v = x;
          },
          from->v);
    }
  }
}

void Value::Release() noexcept {
  // Depth first, one frame per open container, each emptied once its
  // children are: what freeing needs grows with the depth of the tree, never
  // with its width (a list of a million lists needs one frame, not a million).
  struct Frame {
    Value* node;
    std::size_t index;
    Object::iterator it;
  };
  const auto open = [](Value& x) -> std::optional<Frame> {
    if (auto* a = std::get_if<Array>(&x.v); a != nullptr && !a->empty()) return Frame{&x, 0, {}};
    if (auto* o = std::get_if<Object>(&x.v); o != nullptr && !o->empty()) return Frame{&x, 0, o->begin()};
    return std::nullopt;
  };
  std::vector<Frame> frames;
  if (auto f = open(*this)) frames.push_back(*f);
  while (!frames.empty()) {
    Frame& f = frames.back();
    Value* child = nullptr;
    if (auto* a = std::get_if<Array>(&f.node->v)) {
      if (f.index < a->size())
        child = &(*a)[f.index++];
      else
        a->clear();  // the children are empty by now: no recursion
    } else if (auto* o = std::get_if<Object>(&f.node->v)) {
      // open() frames only arrays and objects; get_if keeps std::get's
      // bad_variant_access out of this noexcept function.
      if (f.it != o->end())
        child = &(f.it++)->second;
      else
        o->clear();
    }
    if (child == nullptr) {
      frames.pop_back();
    } else if (auto c = open(*child)) {
      frames.push_back(*c);
    }
  }
}

}  // namespace apm::json
