// The standard message and method codec.
//
// Every value is a type byte followed by its payload, little-endian. Sizes take one byte
// below 254, byte 254 plus two bytes up to 0xFFFF, byte 255 plus four bytes beyond.
// Padding of the float64 value and of the numeric lists counts from the first byte of the
// whole message. Decoding never trusts a size: every length is checked against the bytes
// that remain before anything is allocated, and nesting is bounded, so hostile input gets
// a refusal rather than a crash.
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"

namespace flutter {
namespace {

// Converts EncodableValue trees to bytes and back, and frames method calls and answers with the
// same value format. Writer appends to a byte vector and Reader walks a borrowed buffer; both
// recurse through Value for lists and maps, and their branches must mirror each other because the
// tag alone tells the reader which layout follows. The method codec passes several values through
// one Writer or Reader, so that padding stays counted across the whole message. Failure travels up
// as false, and the codec methods then return null or false. The numbers below are the tag bytes
// themselves, so changing one changes the format.
enum class Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Deeper nesting than this is refused when decoding; it keeps the recursion's stack use
// bounded on a 1 MB thread stack.
constexpr int kMaxNesting = 256;

// Bit patterns of the numeric types, so that byte order is spelled out rather than assumed.
template <typename T>
struct BitsOf;
// The primary template is only declared, so Number fails to compile for a type that has no
// specialization here.
template <>
struct BitsOf<int32_t> {
  using type = uint32_t;
};
template <>
struct BitsOf<int64_t> {
  using type = uint64_t;
};
template <>
struct BitsOf<float> {
  using type = uint32_t;
};
template <>
struct BitsOf<double> {
  using type = uint64_t;
};

// Appends to a vector owned by the caller, which must start empty because Align measures from its
// first byte. After a false return the vector may hold a partial value, so the codec methods
// discard it.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void Byte(uint8_t byte) { out_.push_back(byte); }
  void Tag(Type type) { Byte(static_cast<uint8_t>(type)); }

  template <typename T>
  void Number(T value) {
    using Bits = typename BitsOf<T>::type;
    Bits bits = 0;
    // Copying the bit pattern lets integers and floating-point numbers share the loop below
    // without converting the value.
    std::memcpy(&bits, &value, sizeof(bits));
    for (size_t i = 0; i < sizeof(bits); ++i) {
      // The lowest byte goes first whatever the machine's own byte order: the int32 258 is
      // 0x00000102 and is written as 02 01 00 00.
      Byte(static_cast<uint8_t>(bits >> (8 * i)));
    }
  }

  void Bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

  // Adds zero bytes up to the next multiple of the alignment and none when already there: with 10
  // bytes written and an alignment of 8, six zeros follow.
  void Align(size_t alignment) {
    while (out_.size() % alignment != 0) Byte(0);
  }

  // False when the size does not fit the format's four bytes.
  bool Size(size_t size) {
    // 254 and 255 are taken as markers for the wider forms, so 253 is the largest size that fits
    // in one byte. 254 itself becomes FE FE 00, 300 becomes FE 2C 01, and 65536 becomes FF 00 00
    // 01 00.
    if (size < 254) {
      Byte(static_cast<uint8_t>(size));
    } else if (size <= 0xFFFF) {
      Byte(254);
      Byte(static_cast<uint8_t>(size));
      Byte(static_cast<uint8_t>(size >> 8));
    } else if (size <= std::numeric_limits<uint32_t>::max()) {
      Byte(255);
      for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(size >> (8 * i)));
    } else {
      return false;
    }
    return true;
  }

  template <typename T>
  bool NumberList(Type type, const std::vector<T>& list, size_t alignment) {
    Tag(type);
    if (!Size(list.size())) return false;
    // Padding must come after the size, whose width shifts the position. For a short list of
    // doubles at the start of a message, tag and size fill bytes 0 and 1, six zeros follow, and
    // the first element starts at byte 8. An empty list is padded too, and the reader expects
    // that.
    Align(alignment);
    for (T element : list) Number(element);
    return true;
  }

  // False for a custom value, which the standard codec cannot express.
  bool Value(const EncodableValue& value) {
    // The cases are positions in the variant behind EncodableValue, not tag bytes: a string is
    // alternative 5 but tag 7, and a float list is alternative 13 but tag 14. Reordering the
    // alternatives means renumbering these cases.
    switch (value.index()) {
      case 0:
        Tag(Type::kNull);
        return true;
      case 1:
        Tag(std::get<bool>(value) ? Type::kTrue : Type::kFalse);
        return true;
      case 2:
        Tag(Type::kInt32);
        Number(std::get<int32_t>(value));
        return true;
      case 3:
        Tag(Type::kInt64);
        Number(std::get<int64_t>(value));
        return true;
      case 4:
        Tag(Type::kFloat64);
        // The tag is already out at this point, so a double that is alone in a message takes 16
        // bytes: the tag, seven zeros and eight bytes of number.
        Align(8);
        Number(std::get<double>(value));
        return true;
      case 5: {
        const auto& text = std::get<std::string>(value);
        Tag(Type::kString);
        // The size counts bytes, not characters, and no terminator is written, so a zero byte
        // inside the text survives the round trip.
        if (!Size(text.size())) return false;
        Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return true;
      }
      case 6: {
        const auto& bytes = std::get<std::vector<uint8_t>>(value);
        Tag(Type::kUInt8List);
        if (!Size(bytes.size())) return false;
        Bytes(bytes.data(), bytes.size());
        return true;
      }
      case 7:
        return NumberList(Type::kInt32List, std::get<std::vector<int32_t>>(value), 4);
      case 8:
        return NumberList(Type::kInt64List, std::get<std::vector<int64_t>>(value), 8);
      case 9:
        return NumberList(Type::kFloat64List, std::get<std::vector<double>>(value), 8);
      case 10: {
        const auto& list = std::get<EncodableList>(value);
        Tag(Type::kList);
        if (!Size(list.size())) return false;
        for (const EncodableValue& element : list) {
          // Elements go into the same vector, so the padding inside a nested value still counts
          // from the start of the message.
          if (!Value(element)) return false;
        }
        return true;
      }
      case 11: {
        const auto& map = std::get<EncodableMap>(value);
        Tag(Type::kMap);
        // The size is the number of pairs, not of values; each key is followed directly by its
        // value.
        if (!Size(map.size())) return false;
        for (const auto& entry : map) {
          if (!Value(entry.first) || !Value(entry.second)) return false;
        }
        return true;
      }
      case 13:
        return NumberList(Type::kFloat32List, std::get<std::vector<float>>(value), 4);
      default:  // 12: custom value
        return false;
    }
  }

 private:
  std::vector<uint8_t>& out_;
};

// Walks a buffer it does not own, which must stay valid while reading. position_ never passes
// size_, because each method checks Remaining before it advances; without that, the subtraction in
// Remaining would wrap around. A failed read may already have moved the position, so callers give
// up instead of retrying.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool AtEnd() const { return position_ == size_; }
  size_t Remaining() const { return size_ - position_; }

  bool Byte(uint8_t& byte) {
    if (Remaining() < 1) return false;
    byte = data_[position_++];
    return true;
  }

  template <typename T>
  bool Number(T& value) {
    using Bits = typename BitsOf<T>::type;
    if (Remaining() < sizeof(Bits)) return false;
    Bits bits = 0;
    for (size_t i = 0; i < sizeof(Bits); ++i) {
      // The inner cast widens the byte before the shift; an int would be too narrow for the shifts
      // of 32 and more that 64-bit numbers need.
      bits |= static_cast<Bits>(static_cast<Bits>(data_[position_ + i]) << (8 * i));
    }
    position_ += sizeof(Bits);
    std::memcpy(&value, &bits, sizeof(value));
    return true;
  }

  bool Align(size_t alignment) {
    // The outer modulo turns a full step into zero: at position 2 with alignment 8 the padding is
    // 6, while at position 8 it is (8 - 0) % 8 = 0. The skipped bytes are not inspected.
    const size_t padding = (alignment - position_ % alignment) % alignment;
    if (Remaining() < padding) return false;
    position_ += padding;
    return true;
  }

  bool Size(size_t& size) {
    uint8_t first = 0;
    if (!Byte(first)) return false;
    if (first < 254) {
      size = first;
      return true;
    }
    // Only 254 and 255 get this far. The shortest form is not required: FE 05 00 reads as 5, just
    // like the single byte 05.
    const int width = first == 254 ? 2 : 4;
    if (Remaining() < static_cast<size_t>(width)) return false;
    size = 0;
    for (int i = 0; i < width; ++i) size |= static_cast<size_t>(data_[position_++]) << (8 * i);
    return true;
  }

  // Hands out a pointer into the buffer, not a copy; the string and byte-list branches of Value
  // copy from it at once.
  bool Bytes(size_t count, const uint8_t*& start) {
    if (Remaining() < count) return false;
    start = data_ + position_;
    position_ += count;
    return true;
  }

  template <typename T>
  bool NumberList(size_t alignment, EncodableValue& out) {
    size_t count = 0;
    if (!Size(count) || !Align(alignment)) return false;
    // Dividing avoids the overflow that count * sizeof(T) could run into. With 20 bytes left, 20 /
    // 8 allows two doubles, so a count of 3 is refused. The check also means that the Number calls
    // below cannot run short, which is why their result is ignored.
    if (count > Remaining() / sizeof(T)) return false;
    std::vector<T> list(count);
    for (T& element : list) Number(element);
    out = std::move(list);
    return true;
  }

  bool Value(EncodableValue& out, int depth) {
    // The outermost value has depth 0 and each list or map adds one for its contents, so a value
    // at depth 256 is still read and one at 257 is refused, scalars included.
    if (depth > kMaxNesting) return false;
    uint8_t type = 0;
    if (!Byte(type)) return false;
    switch (static_cast<Type>(type)) {
      case Type::kNull:
        out = EncodableValue();
        return true;
      case Type::kTrue:
        out = true;
        return true;
      case Type::kFalse:
        out = false;
        return true;
      case Type::kInt32: {
        int32_t number = 0;
        if (!Number(number)) return false;
        out = number;
        return true;
      }
      case Type::kInt64: {
        int64_t number = 0;
        if (!Number(number)) return false;
        out = number;
        return true;
      }
      case Type::kFloat64: {
        double number = 0;
        if (!Align(8) || !Number(number)) return false;
        out = number;
        return true;
      }
      case Type::kString: {
        size_t length = 0;
        const uint8_t* start = nullptr;
        if (!Size(length) || !Bytes(length, start)) return false;
        out = std::string(reinterpret_cast<const char*>(start), length);
        return true;
      }
      case Type::kUInt8List: {
        size_t length = 0;
        const uint8_t* start = nullptr;
        if (!Size(length) || !Bytes(length, start)) return false;
        out = std::vector<uint8_t>(start, start + length);
        return true;
      }
      case Type::kInt32List:
        return NumberList<int32_t>(4, out);
      case Type::kInt64List:
        return NumberList<int64_t>(8, out);
      case Type::kFloat64List:
        return NumberList<double>(8, out);
      case Type::kFloat32List:
        return NumberList<float>(4, out);
      case Type::kList: {
        size_t count = 0;
        // Every element takes at least one byte.
        if (!Size(count) || count > Remaining()) return false;
        // The elements are created up front and decoded in place. If one fails, the local list is
        // dropped and out keeps its previous value.
        EncodableList list(count);
        for (EncodableValue& element : list) {
          if (!Value(element, depth + 1)) return false;
        }
        out = std::move(list);
        return true;
      }
      case Type::kMap: {
        size_t count = 0;
        // Every pair takes at least two bytes.
        if (!Size(count) || count > Remaining() / 2) return false;
        EncodableMap map;
        for (size_t i = 0; i < count; ++i) {
          EncodableValue key;
          EncodableValue value;
          if (!Value(key, depth + 1) || !Value(value, depth + 1)) return false;
          // A repeated key is not an error: the later value replaces the earlier one, so the map
          // can end up with fewer entries than count.
          map[std::move(key)] = std::move(value);
        }
        out = std::move(map);
        return true;
      }
    }
    // Type has a fixed underlying type, so casting an unlisted byte to it is well defined; the
    // byte simply matches no case.
    return false;  // 5 (not part of this codec) and every unknown type byte
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// These kind bytes open an answer and are separate from the Type tags: a leading 0 means success
// here, not a null value.
constexpr uint8_t kSuccessEnvelope = 0;
constexpr uint8_t kErrorEnvelope = 1;

}  // namespace

// ---- Message codec -------------------------------------------------------------------------

const StandardMessageCodec& StandardMessageCodec::GetInstance() {
  // Initialized on the first call, and only once even when several threads arrive together.
  static const StandardMessageCodec instance;
  return instance;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(const uint8_t* binary_message,
                                                                            size_t message_size) const {
  // A null pointer is accepted only with size 0. Such an empty message then fails on its first
  // byte, so it yields a null pointer and not a null value.
  if (binary_message == nullptr && message_size != 0) return nullptr;
  Reader reader(binary_message, message_size);
  auto value = std::make_unique<EncodableValue>();
  // Leftover bytes make the message malformed: 00 decodes to the null value, but 00 00 is refused.
  if (!reader.Value(*value, 0) || !reader.AtEnd()) return nullptr;
  return value;
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(const EncodableValue& message) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  Writer writer(*bytes);
  if (!writer.Value(message)) return nullptr;
  return bytes;
}

// ---- Method codec --------------------------------------------------------------------------

const StandardMethodCodec& StandardMethodCodec::GetInstance() {
  static const StandardMethodCodec instance;
  return instance;
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(const uint8_t* message,
                                                                                          size_t message_size) const {
  if (message == nullptr && message_size != 0) return nullptr;
  Reader reader(message, message_size);
  EncodableValue name;
  auto arguments = std::make_unique<EncodableValue>();
  // The order of the tests matters, since each Value call advances the same reader: name, its type
  // check, arguments, then the end. A message that stops after the name is refused, as the
  // arguments must be present even when null.
  if (!reader.Value(name, 0) || !std::holds_alternative<std::string>(name) || !reader.Value(*arguments, 0) ||
      !reader.AtEnd()) {
    return nullptr;
  }
  return std::make_unique<MethodCall<EncodableValue>>(std::get<std::string>(name), std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  Writer writer(*bytes);
  const EncodableValue null_arguments;
  // A call without an arguments object is sent with the null value, and the receiving side then
  // gets an object holding null instead of a null pointer.
  const EncodableValue* arguments = method_call.arguments() != nullptr ? method_call.arguments() : &null_arguments;
  // A call to "ping" without arguments becomes 07 04 70 69 6E 67 00: string tag, size, four
  // letters, null tag.
  if (!writer.Value(EncodableValue(method_call.method_name())) || !writer.Value(*arguments)) {
    return nullptr;
  }
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  Writer writer(*bytes);
  // The kind byte counts towards padding: a double result has its tag at byte 1, six zeros, and
  // its number at byte 8.
  writer.Byte(kSuccessEnvelope);
  if (!writer.Value(result != nullptr ? *result : EncodableValue())) return nullptr;
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message, const EncodableValue* error_details) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  Writer writer(*bytes);
  writer.Byte(kErrorEnvelope);
  // Code, message and details must keep this order, which the decoder relies on. When details
  // cannot be encoded, the null return lets ReplyMethodResult try again without them.
  if (!writer.Value(EncodableValue(error_code)) || !writer.Value(EncodableValue(error_message)) ||
      !writer.Value(error_details != nullptr ? *error_details : EncodableValue())) {
    return nullptr;
  }
  return bytes;
}

bool StandardMethodCodec::DecodeResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                         MethodResult<EncodableValue>* result) const {
  // On false, the reply handler in MethodChannel reports an error to the same result object, so no
  // path here may answer the result and then return false.
  if (result == nullptr || (response == nullptr && response_size != 0)) return false;
  if (response_size == 0) {
    result->NotImplemented();
    return true;
  }
  Reader reader(response, response_size);
  uint8_t kind = 0;
  // The return value can be ignored because an empty response was handled above.
  reader.Byte(kind);
  if (kind == kSuccessEnvelope) {
    EncodableValue value;
    if (!reader.Value(value, 0) || !reader.AtEnd()) return false;
    // On the wire a missing result and a null value look the same, so both arrive as Success()
    // without a value.
    if (value.IsNull()) {
      result->Success();
    } else {
      result->Success(value);
    }
    return true;
  }
  if (kind == kErrorEnvelope) {
    EncodableValue code;
    EncodableValue message;
    EncodableValue details;
    // All three values and the end of the buffer are checked before the result is called. The code
    // must be a string, while the message may also be null and then becomes an empty string.
    if (!reader.Value(code, 0) || !std::holds_alternative<std::string>(code) || !reader.Value(message, 0) ||
        !(message.IsNull() || std::holds_alternative<std::string>(message)) || !reader.Value(details, 0) ||
        !reader.AtEnd()) {
      return false;
    }
    const std::string message_text = message.IsNull() ? std::string() : std::get<std::string>(message);
    if (details.IsNull()) {
      result->Error(std::get<std::string>(code), message_text);
    } else {
      result->Error(std::get<std::string>(code), message_text, details);
    }
    return true;
  }
  // Any other kind byte is malformed, and the result has not been called.
  return false;
}

}  // namespace flutter
