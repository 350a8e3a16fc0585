// The standard method codec: method calls and answers built from standard-codec values.
#ifndef FLUTTER_STANDARD_METHOD_CODEC_H_
#define FLUTTER_STANDARD_METHOD_CODEC_H_

#include <memory>
#include <string>
#include <vector>

#include "encodable_value.h"
#include "method_call.h"
#include "method_codec.h"

namespace flutter {

// Implements the protected hooks of MethodCodec for EncodableValue; callers use the base class's
// public methods, which forward to these overrides. A call travels as two consecutive values, the
// method name and then the arguments. An answer starts with one kind byte, followed by a single
// value for success or by code, message and details for an error.
class StandardMethodCodec : public MethodCodec<EncodableValue> {
 public:
  // The process-wide instance.
  static const StandardMethodCodec& GetInstance();

  ~StandardMethodCodec() override = default;

 protected:
  // Protected, so that code outside the class hierarchy takes the shared object from GetInstance.
  // The class adds no fields, which is why one const object can serve every channel.
  StandardMethodCodec() = default;

  std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCallInternal(const uint8_t* message,
                                                                       size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<EncodableValue>& method_call) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(const EncodableValue* result) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(const std::string& error_code,
                                                                    const std::string& error_message,
                                                                    const EncodableValue* error_details) const override;
  bool DecodeResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                      MethodResult<EncodableValue>* result) const override;
};

}  // namespace flutter

#endif  // FLUTTER_STANDARD_METHOD_CODEC_H_
