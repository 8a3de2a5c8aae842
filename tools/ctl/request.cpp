/*
 * Builds or checks the bytes of one message before anything is sent. Typed bytes go through a
 * check that compares the total the header declares with the number of bytes given, and the
 * caller's as-is choice decides whether a mismatch comes back as an error or as a warning. A
 * message built from hex parts needs no such comparison, because its lengths come from the parts
 * themselves; there only the size limits and the hex can fail.
 */
#include "request.h"

#include "common/message.h"
#include "format.h"

namespace splinkctl {
namespace {

using splink::protocol::kMaxCommandLength;

// Spells out the sum so that a user can see which length is off. DataLength has its low byte
// first: 2c 01 gives 300, and with CommandLength 2 the text reads 6 + 2 + 300 = 308. It reads
// bytes[1] to bytes[3], so the caller must already know that the header is complete.
std::string lengths_text(std::span<const std::uint8_t> bytes, std::size_t declared) {
  return "6 + CommandLength " + std::to_string(bytes[1]) + " + DataLength " +
         std::to_string(bytes[2] | (bytes[3] << 8)) + " = " + std::to_string(declared);
}

// The header is complete; warns when the exchange will send other bytes
// than those given (it sends what the header declares).
RequestVerdict check_request(std::span<const std::uint8_t> bytes) {
  RequestVerdict check;
  std::optional<std::size_t> declared = sptools::declared_length(bytes);
  if (!declared) {
    check.error =
        "a message needs the 6 header bytes (Type, CommandLength, DataLength low, "
        "DataLength high, Status, reserved), got " +
        std::to_string(bytes.size());
    return check;
  }
  if (*declared > sptools::kMaxRequestLength) {
    check.warning = "the header declares " + std::to_string(*declared) + " bytes, more than the " +
                    std::to_string(sptools::kMaxRequestLength) + " the exchange accepts";
  } else if (*declared != bytes.size()) {
    check.warning =
        "the header declares " + std::to_string(*declared) + " bytes but " +
        std::to_string(bytes.size()) + " were given; the exchange sends " +
        std::to_string(*declared) +
        (*declared > bytes.size() ? " (missing bytes as 00)" : " (extra bytes dropped)");
  }
  return check;
}

}  // namespace

RequestVerdict check_typed_request(std::span<const std::uint8_t> bytes, bool as_is) {
  RequestVerdict check = check_request(bytes);
  if (!check.error.empty() || as_is) return check;
  // An empty error means declared_length found a whole header, so this dereference cannot meet
  // nullopt.
  std::size_t declared = *sptools::declared_length(bytes);
  // Lengths that agree may still exceed what the exchange accepts; that warning is passed on
  // without refusing the message.
  if (declared == bytes.size()) return {{}, check.warning};
  return {"the header says " + lengths_text(bytes, declared) + " bytes, but " +
              std::to_string(bytes.size()) +
              " were given; correct CommandLength/DataLength, let send --type T --command HEX "
              "--data HEX fill them in, or give --as-is to send it anyway (the exchange sends " +
              std::to_string(declared) +
              (declared > bytes.size() ? " bytes, the missing ones as 00)"
                                       : " bytes, the extra ones dropped)"),
          {}};
}

BuiltRequest build_request(const std::string& type, const std::string& command,
                           const std::string& data) {
  sptools::HexParse type_byte = sptools::parse_hex(type);
  if (!type_byte.ok() || type_byte.bytes.size() != 1) {
    return {{}, "--type: '" + type + "' is not one byte in hex (for example 21 or 0x21)"};
  }
  sptools::HexParse command_bytes = sptools::parse_hex(command);
  if (!command_bytes.ok()) return {{}, "--command: " + command_bytes.error};
  sptools::HexParse data_bytes = sptools::parse_hex(data);
  if (!data_bytes.ok()) return {{}, "--data: " + data_bytes.error};
  if (command_bytes.bytes.size() > kMaxCommandLength) {
    return {{},
            "--command: " + std::to_string(command_bytes.bytes.size()) +
                " bytes; CommandLength holds at most " + std::to_string(kMaxCommandLength)};
  }
  sptools::Bytes message =
      sptools::make_message(type_byte.bytes[0], command_bytes.bytes, data_bytes.bytes);
  // Tested on the whole message, header included: 2 command bytes and 4088 data bytes make 4096,
  // one over the limit.
  if (message.size() > sptools::kMaxRequestLength) {
    return {{},
            "the message would be " + std::to_string(message.size()) +
                " bytes; the exchange accepts at most " +
                std::to_string(sptools::kMaxRequestLength)};
  }
  return {message, {}};
}

}  // namespace splinkctl
