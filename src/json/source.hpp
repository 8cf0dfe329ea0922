#pragma once
// The JSON layer sits at the bottom of the tree with Result (base/json); this header stays for the code
// that still includes it here.
#include "base/json/source.hpp"
