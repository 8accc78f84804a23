// Text from outside the program (a device's reply, a file name, a stored
// option, a protocol description) made safe to show: a control character
// would otherwise act on the operator's terminal (clear it, move the cursor
// over earlier lines, set the window title, ring the bell).
#pragma once

#include <string>
#include <string_view>

// Every control character (0x00 to 0x1F and 0x7F) as \xHH with two
// uppercase hexadecimal digits, so ESC shows as \x1B. Every other byte,
// Windows-1251 letters and a backslash included, stays unchanged.
std::string VisibleText(std::string_view Text);
