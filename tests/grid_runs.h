// The grid-client programs run as processes: without a client (the BOINC
// library's standalone mode) and as tasks of the real BOINC client.
#pragma once
#include <string>
#include <vector>

#include "tests/search_runs.h"

const char *grid_program(bool twin);
// The argument vector of a rectangle for the grid-client program.
strings grid_options(const rectangle &r, strings more = {});
// The temporary factors file of a grid-client run.
std::string temp_factors_file(const rectangle &r);
// Lines of text.
size_t line_count(const std::string &text);
// The factor_count of a checkpoint file's text; -1 when there is none.
long checkpoint_factor_count(const std::string &checkpoint);
// The resume position of a checkpoint file's text; 0 when there is none.
uint64_t checkpoint_p(const std::string &checkpoint);
// The sorted factor lines of an uninterrupted standalone run of r.
std::vector<std::string> standalone_result(const rectangle &r);
