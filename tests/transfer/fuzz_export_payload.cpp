// libFuzzer entry for the decrypted payload of an export file: the plants it
// carries are read, checked and previewed, and what was read is written so
// that the reader gives the same plants back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transfer/exchange.hpp"
#include "transfer/export_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::transfer;
    auto payload = read_payload(std::span<const std::uint8_t>(data, size));
    if (!payload) return 0;
    for (const ExportedPlant& p : payload->plants) (void)validate_exported_plant(p);
    (void)import_preview(payload->plants, {});
    const std::string written = write_payload(*payload);
    auto again = read_payload(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
    if (!again || again->plants != payload->plants || again->created_by != payload->created_by ||
        again->created_at != payload->created_at)
        __builtin_trap();
    return 0;
}
