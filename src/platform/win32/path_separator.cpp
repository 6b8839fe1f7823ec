// Compiled into quor_common, below the platform library: the text helpers join paths with it.
#include "common/text.h"

namespace quor {
extern const char kNativePathSeparator = '\\';
}
