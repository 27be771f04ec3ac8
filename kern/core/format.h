// Inside kern: printk's formatter (printf's conversions plus %pM and %pI4)
// for the other writers of kernel text (seq_file).
#pragma once
#include <cstdarg>
#include <string>

namespace kern {
void vformat(std::string &out, const char *fmt, va_list args);
}
