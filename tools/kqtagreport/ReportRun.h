#pragma once

namespace kq::audit {

// One run of kqtagreport over its command line (arguments in UTF-8 on every platform): the page,
// the workbook or the join, and the exit status. Each platform's entry calls it.
int reportMain(int argc, char** argv);

}  // namespace kq::audit
