// Character classes (the C library's, which match the kernel's for ASCII).
#pragma once
#include <cctype>
