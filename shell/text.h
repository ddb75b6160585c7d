// The Unicode text helpers the shell uses (cutUTF8, lowerText, equalFold,
// trimSpace) live with the sync core's UTF-8 code.
#pragma once

#include "sync/utf8.h"  // cutUTF8, lowerText, equalFold, trimSpace
