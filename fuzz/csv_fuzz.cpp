// CSV import: the reader never crashes, and records it read that can be written read back unchanged.
#include "fuzz/FuzzSupport.h"
#include "importexport/RDVCSVSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  using CSV = RDVCSVSerialization;
  const auto records = CSV::CSVRecordsWithData(orv_fuzz::bytes(data, size), CSV::kUTF8StringEncoding, 0);
  if (!records || !CSV::isValidCSVRecords(*records)) return 0;
  for (const RDVCSVWritingOptions options : {RDVCSVWritingOptions{0}, RDVCSVWritingQuoteAllFields}) {
    const auto written = CSV::dataWithCSVRecords(*records, CSV::kUTF8StringEncoding, options);
    ORV_FUZZ_CHECK(written.has_value());
    const auto reread = CSV::CSVRecordsWithData(*written, CSV::kUTF8StringEncoding, 0);
    ORV_FUZZ_CHECK(reread && *reread == *records);
  }
  return 0;
}
