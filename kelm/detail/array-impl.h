// The typed array and String, with what their use needs beside the class templates
// (kelm/detail/base_array-impl.h): the throw path that a refused capacity change takes, and
// printf-style formatting into a String.
#pragma once

#include "kelm/detail/base_array-impl.h"
#include "kelm/detail/error_throw-impl.h"
#include "kelm/detail/format-impl.h"
