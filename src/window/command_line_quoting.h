#ifndef QRV_WINDOW_COMMAND_LINE_QUOTING_H
#define QRV_WINDOW_COMMAND_LINE_QUOTING_H

#include "platform/wide_text.h"

// `text` as one piece of a command-line argument, by the rules the
// program's argument parser reads: unchanged when it holds no blank, double
// quote or line break, else in double quotes with quotes and the
// backslashes before them escaped.
WideString QuoteArgumentText(const WideString& text);

#endif  // QRV_WINDOW_COMMAND_LINE_QUOTING_H
