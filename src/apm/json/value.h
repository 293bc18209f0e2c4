// Value: a JSON value of any kind, for members of free type.

#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace apm::json {

// A JSON value of any kind, for members of free type. Numbers are held as
// doubles; objects keep their keys sorted, which is also the written order.
// Reading, writing, copying and destroying walk the tree with explicit stacks,
// so a value nested kMaxDepth levels deep costs no call stack.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  std::variant<std::monostate, bool, double, std::string, Array, Object> v;

  Value() = default;
  Value(const Value& other) { CopyFrom(other); }
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (v.index() >= 4) Release();
  }

  bool IsNull() const { return v.index() == 0; }

 private:
  void CopyFrom(const Value& other);
  void Release() noexcept;
};

}  // namespace apm::json
