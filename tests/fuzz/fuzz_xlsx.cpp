// libFuzzer target: the .xlsx reader on arbitrary bytes must return text or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "processors/processors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using zenfold::processors::spreadsheet::Format;
    auto text = zenfold::processors::spreadsheet::process_excel_data(
        std::string_view(reinterpret_cast<const char*>(data), size), Format::Xlsx);
    (void)text.ok();
    return 0;
}
