#pragma once
// An output string stream for text that a program reads back (kernel text, kernel keys): numbers
// in their classic form ("1234567", "1.5", "0x1f"), whatever global locale the host program set.
// Messages to people keep the host's locale.

#include <locale>
#include <sstream>

namespace tamrix::impl {

class text_stream : public std::ostringstream {
 public:
  text_stream() { imbue(std::locale::classic()); }
};

}  // namespace tamrix::impl
