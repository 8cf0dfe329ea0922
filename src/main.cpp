// The quorvan program.
#include "app/run.hpp"

int main() { quorvan::app::run(); }
