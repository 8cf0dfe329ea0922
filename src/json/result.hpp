#pragma once
// Result lives at the bottom of the tree now; this header stays for the code that still includes it here.
#include "base/result.hpp"
