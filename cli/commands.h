// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "commandline.h"

#include <QVector>

// chemtk's commands: each parses its arguments into the engine's option
// records, calls the analysis, writes and prints its results. The exit
// codes are main()'s.
namespace Commands {

enum ExitCode { Ok = 0, Failure = 1, Usage = 2, Declined = 3 };

// Every command, with its options, in the order `chemtk --help` lists them.
const QVector<CommandLine::Command> &all();

int nodes(const CommandLine::Arguments &args);
int importSpectra(const CommandLine::Arguments &args);
int exportCsv(const CommandLine::Arguments &args);
int pca(const CommandLine::Arguments &args);
int predict(const CommandLine::Arguments &args);
int simca(const CommandLine::Arguments &args);
int pls(const CommandLine::Arguments &args);
int plsda(const CommandLine::Arguments &args);
int preprocess(const CommandLine::Arguments &args);
int split(const CommandLine::Arguments &args);
int run(const CommandLine::Arguments &args);
int cache(const CommandLine::Arguments &args);
int plot(const CommandLine::Arguments &args);

} // namespace Commands
