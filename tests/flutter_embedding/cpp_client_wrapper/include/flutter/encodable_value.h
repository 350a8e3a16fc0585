// The value type that travels over channels in the standard codec.
#ifndef FLUTTER_ENCODABLE_VALUE_H_
#define FLUTTER_ENCODABLE_VALUE_H_

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__has_include)
#if __has_include(<compare>)
#include <compare>
#endif
#endif

namespace flutter {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

// An application-defined value carried inside an EncodableValue. The standard codec cannot
// encode it. Two custom values are equal only when they are the same object, and are
// ordered by address, which is all a map key needs.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}
  ~CustomEncodableValue() = default;

  operator std::any&() { return value_; }
  operator const std::any&() const { return value_; }

  const std::type_info& type() const noexcept { return value_.type(); }

  bool operator==(const CustomEncodableValue& other) const { return this == &other; }
  bool operator!=(const CustomEncodableValue& other) const { return this != &other; }
  bool operator<(const CustomEncodableValue& other) const { return this < &other; }
  bool operator>(const CustomEncodableValue& other) const { return this > &other; }
  bool operator<=(const CustomEncodableValue& other) const { return this <= &other; }
  bool operator>=(const CustomEncodableValue& other) const { return this >= &other; }

 private:
  std::any value_;
};

// The alternatives, in the order that their indices follow.
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList, EncodableMap,
                 CustomEncodableValue, std::vector<float>>;

class EncodableValue : public EncodableValueVariant {
 public:
  using super = EncodableValueVariant;
  using super::super;
  using super::operator=;

  EncodableValue() = default;

  // A string literal is a string value, not a pointer turned into a bool.
  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* other) {
    *this = std::string(other);
    return *this;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // An integer of either width as a 64-bit value; 0 for any other type.
  int64_t LongValue() const {
    if (std::holds_alternative<int32_t>(*this)) return std::get<int32_t>(*this);
    if (std::holds_alternative<int64_t>(*this)) return std::get<int64_t>(*this);
    return 0;
  }

  // Ordered by alternative first, then by the alternatives' own ordering. Written out
  // rather than left to std::variant: the variant's three-way comparison would have to ask
  // whether a list of EncodableValue is comparable while deciding that very question.
  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    if (lhs.index() != rhs.index()) return lhs.index() < rhs.index();
    return std::visit(
        [&rhs](const auto& left) {
          using Alternative = std::decay_t<decltype(left)>;
          return left < std::get<Alternative>(rhs);
        },
        static_cast<const super&>(lhs));
  }

#if defined(__cpp_lib_three_way_comparison)
  friend std::weak_ordering operator<=>(const EncodableValue& lhs, const EncodableValue& rhs) {
    if (lhs < rhs) return std::weak_ordering::less;
    if (rhs < lhs) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
#endif
};

}  // namespace flutter

#endif  // FLUTTER_ENCODABLE_VALUE_H_
