// quorin-query: the program a table question's statement runs in (see ai/query_child.hpp).
#include "ai/query_child.hpp"

int main(int argc, char** argv) { return quorin::ai::query_child_main(argc, argv); }
