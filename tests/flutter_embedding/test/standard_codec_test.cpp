// The standard codec against byte vectors written out by hand from the published format,
// decoding of malformed and hostile input, and round trips of every value type.
#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"

namespace {

using engine_test::Bytes;
using engine_test::FromHex;
using engine_test::Hex;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Pins the standard message and method codecs in both directions: one table of hand-written bytes
// feeds an encoding test and a decoding test, so a mistake shared by encoder and decoder cannot
// hide. Expected bytes are spelled as spaced hex, parsed by FromHex and turned back by Hex, which
// makes a failure print readable text. Malformed input must come back as a null result or as
// false, with nothing delivered. The tests share no mutable state, so they can run in any order.
const flutter::StandardMessageCodec& MessageCodec() { return flutter::StandardMessageCodec::GetInstance(); }
const flutter::StandardMethodCodec& MethodCodec() { return flutter::StandardMethodCodec::GetInstance(); }

// The unit is hex text, so one unit is one byte when it has two digits: Repeat("61", 254) gives
// 508 digits, which FromHex reads as 254 bytes. A count of 0 gives an empty string.
std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Gives only the characters, two digits each, without type or size; callers write those by hand,
// as in "070e" before the 14 letters of "taskbarCreated".
std::string AsciiHex(const std::string& text) { return Hex(Bytes(text.begin(), text.end())); }

// The hex must be the exact encoding of the value, because one test goes from value to bytes and
// the other from bytes to value. Spaces in it are only for the reader, since FromHex skips them.
struct Golden {
  const char* name;
  EncodableValue value;
  std::string hex;
};

// A row starts with the type byte. Strings, lists and maps then carry a size: one byte up to 253,
// fe and two bytes up to 65535, ff and four bytes above that. Numbers are little-endian, so int32
// -2 ends in feffffff.
std::vector<Golden> GoldenValues() {
  // Doubles and typed lists are padded with zeros until their payload starts at a multiple of the
  // element size. For float64 1.5 the type is at offset 0, so seven zeros move the payload to 8;
  // for the int32 list, 09 01 takes two bytes and two zeros reach 4. A plain int64 gets no
  // padding.
  return {
      // The examples given with the format.
      {"float64 1.5", EncodableValue(1.5), "06 00000000000000 000000000000f83f"},
      {"int32 1", EncodableValue(int32_t{1}), "03 01000000"},
      {"int64 1", EncodableValue(int64_t{1}), "04 0100000000000000"},
      {"string of 254", EncodableValue(std::string(254, 'a')), "07 fe fe00" + Repeat("61", 254)},
      {"string of 65536", EncodableValue(std::string(65536, 'a')), "07 ff 00000100" + Repeat("61", 65536)},
      {"list [true, null]", EncodableValue(EncodableList{EncodableValue(true), EncodableValue()}), "0c 02 01 00"},
      {"map {a: 1}", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(int32_t{1})}}),
       "0d 01 07 01 61 03 01000000"},
      {"int32 list [1]", EncodableValue(std::vector<int32_t>{1}), "09 01 0000 01000000"},
      // The remaining types and the size boundaries, from the same rules.
      {"null", EncodableValue(), "00"},
      {"true", EncodableValue(true), "01"},
      {"false", EncodableValue(false), "02"},
      {"int32 -2", EncodableValue(int32_t{-2}), "03 feffffff"},
      {"int32 max", EncodableValue(std::numeric_limits<int32_t>::max()), "03 ffffff7f"},
      {"int64 min", EncodableValue(std::numeric_limits<int64_t>::min()), "04 0000000000000080"},
      {"int64 0x0102030405060708", EncodableValue(int64_t{0x0102030405060708}), "04 0807060504030201"},
      {"float64 -0.0", EncodableValue(-0.0), "06 00000000000000 0000000000000080"},
      {"empty string", EncodableValue(std::string()), "07 00"},
      {"string of 253 (one-byte size)", EncodableValue(std::string(253, 'b')), "07 fd" + Repeat("62", 253)},
      {"string of 65535 (two-byte size)", EncodableValue(std::string(65535, 'c')), "07 fe ffff" + Repeat("63", 65535)},
      {"utf-8 string", EncodableValue(std::string("\xc3\xa9")), "07 02 c3a9"},
      {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2, 255}), "08 03 0102ff"},
      {"empty int32 list", EncodableValue(std::vector<int32_t>{}), "09 00 0000"},
      {"int64 list [1]", EncodableValue(std::vector<int64_t>{1}), "0a 01 000000000000 0100000000000000"},
      {"float64 list [1.5]", EncodableValue(std::vector<double>{1.5}), "0b 01 000000000000 000000000000f83f"},
      {"float32 list [1.5, -2]", EncodableValue(std::vector<float>{1.5f, -2.0f}), "0e 02 0000 0000c03f 000000c0"},
      {"empty list", EncodableValue(EncodableList{}), "0c 00"},
      {"empty map", EncodableValue(EncodableMap{}), "0d 00"},
      {"nested padding counts from the message start",
       EncodableValue(EncodableList{EncodableValue(int32_t{7}), EncodableValue(2.0)}),
       // 0c 02 03 07000000 is 7 bytes; the 06 lands at 7, its payload needs no padding.
       "0c 02 03 07000000 06 0000000000000040"},
      {"padding after a short string",
       EncodableValue(EncodableList{EncodableValue("x"), EncodableValue(std::vector<double>{2.0})}),
       // 0c 02 07 01 78 0b 01 = 7 bytes; one byte of padding to reach 8.
       "0c 02 07 01 78 0b 01 00 0000000000000040"},
  };
}

TEST(StandardMessageCodec, EncodesEachTypeToTheGoldenBytes) {
  for (const Golden& golden : GoldenValues()) {
    SCOPED_TRACE(golden.name);
    const auto encoded = MessageCodec().EncodeMessage(golden.value);
    // Stops this test before the dereference below, since a refused value comes back as null.
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(Hex(*encoded), Hex(FromHex(golden.hex)));
  }
}

TEST(StandardMessageCodec, DecodesTheGoldenBytesToEachType) {
  for (const Golden& golden : GoldenValues()) {
    SCOPED_TRACE(golden.name);
    const auto decoded = MessageCodec().DecodeMessage(FromHex(golden.hex));
    ASSERT_NE(decoded, nullptr);
    // Checked apart from equality so that a right number in the wrong type, such as an int64 for
    // an int32, is reported as a type mismatch.
    EXPECT_EQ(decoded->index(), golden.value.index());
    EXPECT_TRUE(*decoded == golden.value);
  }
}

// Compares values, not bytes. The keys include an integer, a double, a list and null, so decoding
// must accept more than string keys, and the typed lists inside land at offsets that depend on the
// entries before them, so both sides must count padding alike.
TEST(StandardMessageCodec, RoundTripsAValueHoldingEveryType) {
  EncodableMap map{
      {EncodableValue("null"), EncodableValue()},
      {EncodableValue("bool"), EncodableValue(false)},
      {EncodableValue(int32_t{-5}), EncodableValue(int64_t{1} << 40)},
      {EncodableValue(0.25), EncodableValue(std::string("text"))},
      {EncodableValue(EncodableList{EncodableValue(true)}), EncodableValue(std::vector<uint8_t>{9})},
      {EncodableValue("lists"),
       EncodableValue(
           EncodableList{EncodableValue(std::vector<int32_t>{1, -1}), EncodableValue(std::vector<int64_t>{-2}),
                         EncodableValue(std::vector<double>{3.5, -4.25}), EncodableValue(std::vector<float>{0.5f})})},
      {EncodableValue("map"), EncodableValue(EncodableMap{{EncodableValue(), EncodableValue(1.0)}})},
  };
  const EncodableValue value(map);
  const auto encoded = MessageCodec().EncodeMessage(value);
  ASSERT_NE(encoded, nullptr);
  const auto decoded = MessageCodec().DecodeMessage(*encoded);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(*decoded == value);
}

TEST(StandardMessageCodec, RefusesToEncodeACustomValue) {
  const EncodableValue custom(flutter::CustomEncodableValue(std::any(42)));
  EXPECT_EQ(MessageCodec().EncodeMessage(custom), nullptr);
  // One element that cannot be encoded must void the whole list; a partly written message must not
  // come out.
  const EncodableValue nested(EncodableList{EncodableValue(1), custom});
  EXPECT_EQ(MessageCodec().EncodeMessage(nested), nullptr);
}

// Each "0c01" opens a list of one element and the final "00" is the null inside: Nested(2) is
// 0c010c0100, or [[null]]. The depth must not be negative, as the cast would turn it into a huge
// count.
std::string Nested(int depth) { return Repeat("0c01", static_cast<size_t>(depth)) + "00"; }

TEST(StandardMessageCodec, RefusesMalformedAndHostileInput) {
  // Sizes and counts have to be checked against the bytes that are left. "07 05 6161" announces
  // five characters and holds two, and the int64 list announces 2147483647 elements, about 16 GiB,
  // in a message of a few bytes.
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"type 5 is not part of the codec", "05 00"},
      {"unknown type", "0f"},
      {"type 255", "ff"},
      {"truncated int32", "03 0100"},
      {"truncated int64", "04 01000000"},
      {"float64 without its padding", "06 0000"},
      {"string longer than the message", "07 05 6161"},
      {"two-byte size cut short", "07 fe 01"},
      {"four-byte size of 4 GiB", "07 ff ffffffff 61"},
      {"uint8 list longer than the message", "08 02 01"},
      {"int32 list longer than the message", "09 02 0000 01000000"},
      {"int64 list with a huge count", "0a ff ffffff7f 000000000000"},
      {"float32 list cut short", "0e 01 0000 0000"},
      {"list with more elements than bytes", "0c ff ffffff7f 00"},
      {"map with a missing value", "0d 01 00"},
      {"map with a huge count", "0d ff ffffffff"},
      {"trailing bytes", "00 00"},
      {"nesting deeper than the bound", Nested(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageCodec().DecodeMessage(FromHex(c.hex)), nullptr);
  }
  // A null pointer with a non-zero size must be refused, not read.
  EXPECT_EQ(MessageCodec().DecodeMessage(nullptr, 3), nullptr);
}

// Together with the refused depth of 300 this places the bound somewhere from 200 to 299; its
// exact value is not fixed here.
TEST(StandardMessageCodec, AcceptsNestingWithinTheBound) {
  const auto decoded = MessageCodec().DecodeMessage(FromHex(Nested(200)));
  ASSERT_NE(decoded, nullptr);
  // Points into the decoded value, which therefore has to stay alive during the walk.
  const EncodableValue* level = decoded.get();
  int depth = 0;
  while (std::holds_alternative<EncodableList>(*level)) {
    // front() needs a non-empty list, which holds because Nested gives every list exactly one
    // element.
    level = &std::get<EncodableList>(*level).front();
    ++depth;
  }
  EXPECT_EQ(depth, 200);
  EXPECT_TRUE(level->IsNull());
}

TEST(StandardMethodCodec, EncodesCallsAndReplyEnvelopesToTheGoldenBytes) {
  // A call is the method name as a string value followed by one value for the arguments; here that
  // value is an explicit null, the final 00.
  flutter::MethodCall<EncodableValue> taskbar("taskbarCreated", std::make_unique<EncodableValue>());
  const auto call = MethodCodec().EncodeMethodCall(taskbar);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(Hex(*call), "070e" + AsciiHex("taskbarCreated") + "00");

  // A missing arguments pointer is written as a null value too, so the receiver always finds a
  // second value after the name.
  flutter::MethodCall<EncodableValue> without_arguments("m", nullptr);
  const auto bare = MethodCodec().EncodeMethodCall(without_arguments);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(Hex(*bare), "07016d00");

  const EncodableValue version("Windows 10+");
  const auto success = MethodCodec().EncodeSuccessEnvelope(&version);
  ASSERT_NE(success, nullptr);
  EXPECT_EQ(Hex(*success), "00070b" + AsciiHex("Windows 10+"));

  // The first 00 marks success and the second is the null value that stands for no result.
  const auto empty_success = MethodCodec().EncodeSuccessEnvelope();
  ASSERT_NE(empty_success, nullptr);
  EXPECT_EQ(Hex(*empty_success), "0000");

  // Padding counts from the envelope's first byte.
  const EncodableValue number(1.5);
  // The envelope's mark takes offset 0 and the type 06 offset 1, so six zeros bring the double to
  // offset 8, one fewer than in a bare message.
  const auto padded = MethodCodec().EncodeSuccessEnvelope(&number);
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(Hex(*padded),
            "0006"
            "000000000000"
            "000000000000f83f");

  const EncodableValue details(int32_t{3});
  const auto error = MethodCodec().EncodeErrorEnvelope("bad", "why", &details);
  ASSERT_NE(error, nullptr);
  // Mark 01, then code, message and details as three values in a row: "bad", "why" and int32 3.
  EXPECT_EQ(Hex(*error),
            "01"
            "0703626164"
            "0703776879"
            "0303000000");

  const EncodableValue custom(flutter::CustomEncodableValue(std::any(1)));
  EXPECT_EQ(MethodCodec().EncodeSuccessEnvelope(&custom), nullptr);
}

TEST(StandardMethodCodec, DecodesCallsAndRefusesMalformedOnes) {
  const auto call =
      MethodCodec().DecodeMethodCall(FromHex("0712" + AsciiHex("getPlatformVersion") + "0c0103 02000000"));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->method_name(), "getPlatformVersion");
  ASSERT_NE(call->arguments(), nullptr);
  EXPECT_TRUE(*call->arguments() == EncodableValue(EncodableList{EncodableValue(int32_t{2})}));

  // A call is exactly a string and one value, so the rows cut it short, extend it by a byte, or
  // put something else in either place.
  const struct {
    const char* name;
    std::string hex;
  } malformed[] = {
      {"empty", ""},
      {"name is not a string", "03 01000000 00"},
      {"no arguments", "07 01 61"},
      {"trailing bytes", "07 01 61 00 00"},
      {"name cut short", "07 05 6161"},
      {"arguments malformed", "07 01 61 05"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MethodCodec().DecodeMethodCall(FromHex(c.hex)), nullptr);
  }
}

// Records what a reply envelope delivered.
class RecordingResult : public flutter::MethodResult<EncodableValue> {
 public:
  // Stays empty until an answer arrives, which lets a test prove that none was delivered.
  std::string kind;
  // Holds the result or the error details; optional, so that "no value passed" differs from a null
  // value that was passed.
  std::optional<EncodableValue> value;
  std::string code;
  std::string message;

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    kind = "success";
    // Copied, so the field does not depend on the pointer after the call.
    if (result != nullptr) value = *result;
  }
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const EncodableValue* details) override {
    kind = "error";
    code = error_code;
    message = error_message;
    if (details != nullptr) value = *details;
  }
  void NotImplementedInternal() override { kind = "not implemented"; }
};

TEST(StandardMethodCodec, DecodesReplyEnvelopes) {
  {
    RecordingResult result;
    // An empty reply is valid: the decoder returns true and reports "not implemented".
    ASSERT_TRUE(MethodCodec().DecodeResponseEnvelope(nullptr, 0, &result));
    EXPECT_EQ(result.kind, "not implemented");
  }
  {
    RecordingResult result;
    const Bytes reply = FromHex("00070b" + AsciiHex("Windows 10+"));
    ASSERT_TRUE(MethodCodec().DecodeResponseEnvelope(reply.data(), reply.size(), &result));
    EXPECT_EQ(result.kind, "success");
    ASSERT_TRUE(result.value.has_value());
    EXPECT_EQ(std::get<std::string>(*result.value), "Windows 10+");
  }
  {
    RecordingResult result;
    const Bytes reply = FromHex("01 0703626164 00 0301000000");
    ASSERT_TRUE(MethodCodec().DecodeResponseEnvelope(reply.data(), reply.size(), &result));
    EXPECT_EQ(result.kind, "error");
    EXPECT_EQ(result.code, "bad");
    // The message was encoded as null (00) and arrives as an empty string.
    EXPECT_EQ(result.message, "");
    ASSERT_TRUE(result.value.has_value());
    EXPECT_EQ(std::get<int32_t>(*result.value), 1);
  }
  // In order: an unknown mark, a success without its value, a trailing byte, an error code that is
  // an integer, and an error message that is a cut-short integer.
  for (const std::string hex : {"02", "00", "0000 00", "01 03 01000000 00 00", "01 0701 61 03 00"}) {
    SCOPED_TRACE(hex);
    RecordingResult result;
    const Bytes reply = FromHex(hex);
    EXPECT_FALSE(MethodCodec().DecodeResponseEnvelope(reply.data(), reply.size(), &result));
    // A refused envelope must leave the result untouched, so the caller can still answer it
    // itself.
    EXPECT_EQ(result.kind, "");
  }
}

TEST(EncodableValue, BehavesAsTheVariantItWraps) {
  // A string literal must become a string, not a bool, although a pointer converts to bool.
  EncodableValue text("abc");
  EXPECT_EQ(std::get<std::string>(text), "abc");
  EXPECT_EQ(text.index(), 5u);
  EXPECT_EQ(EncodableValue(std::vector<float>{}).index(), 13u);
  // LongValue reads either integer width as 64 bits, so callers need not know which one was sent.
  EXPECT_EQ(EncodableValue(int32_t{4}).LongValue(), 4);
  EXPECT_EQ(EncodableValue(int64_t{1} << 33).LongValue(), int64_t{1} << 33);
  EXPECT_TRUE(EncodableValue().IsNull());
  EXPECT_TRUE(EncodableValue(int32_t{1}) < EncodableValue(int64_t{0}));  // by alternative first
  EXPECT_TRUE(EncodableValue("a") < EncodableValue("b"));
  EXPECT_FALSE(EncodableValue(int32_t{1}) == EncodableValue(int64_t{1}));
}

}  // namespace
