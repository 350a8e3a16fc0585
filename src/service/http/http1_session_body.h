#pragma once
// The body type an HTTP/1 start body is read into: its bytes are charged to the body budget as
// they arrive, so that what peers together make the service hold of bodies stays bounded however
// many of them announce large ones.
#include <algorithm>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/http/body_budget.h"
#include "service/http/limits.h"

namespace helper::http1 {

// What a body reader reports when the budget has no room for the bytes that came: the request is
// answered busy_refusal() instead of read further.
inline boost::system::error_code budget_spent() {
  return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

struct BudgetedBody {
  // The bytes received, and the share of the budget they hold. What is charged is the storage
  // reserved for them, which is what the bytes cost: it grows by doubling as they arrive, never
  // beyond the announced length, and an announced length reserves nothing by itself.
  class value_type {
   public:
    explicit value_type(ByteBudget& budget) : share_(budget, kConnectionOwnBodyBytes) {}
    value_type(value_type&&) noexcept = default;
    value_type& operator=(value_type&&) noexcept = default;
    value_type(const value_type&) = delete;
    value_type& operator=(const value_type&) = delete;
    ~value_type() = default;

    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    std::size_t charged() const { return share_.held(); }
    // What the bytes hold of the budget, for what is made of them to hold from now on; the bytes
    // themselves are not charged any more (they go with the parser).
    BudgetShare take_charge() { return std::move(share_); }

   private:
    friend struct BudgetedBody;
    std::vector<char> bytes_;
    BudgetShare share_;
    std::size_t expected_ = kMaxStartBodyBytes;  // the announced length, when there is one
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      // The parser has checked an announced length against the body limit already.
      if (length) body_.expected_ = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxStartBodyBytes));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = boost::beast::buffer_bytes(buffers);
      std::vector<char>& bytes = body_.bytes_;
      if (!make_room(bytes.size() + extra)) {
        ec = budget_spent();
        return 0;
      }
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        const char* const data = static_cast<const char*>(piece.data());
        bytes.insert(bytes.end(), data, data + piece.size());
      }
      ec = {};
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    // Reserves room for `needed` bytes, charged first; false, reserving nothing, when the budget
    // or the heap has no room.
    bool make_room(std::size_t needed) {
      std::vector<char>& bytes = body_.bytes_;
      if (needed <= bytes.capacity()) return true;
      const std::size_t wanted = body_storage_for(needed, bytes.capacity(), body_.expected_);
      const std::size_t before = body_.share_.held();
      if (!body_.share_.resize(wanted)) return false;
      try {
        bytes.reserve(wanted);
      } catch (const std::bad_alloc&) {
        body_.share_.resize(before);
        return false;
      }
      // (The standard allows more than was asked for: charge what was taken.)
      return body_.share_.resize(bytes.capacity());
    }

    value_type& body_;
  };
};

}  // namespace helper::http1
