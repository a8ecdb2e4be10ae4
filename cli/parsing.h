// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "commandline.h"

#include "engine/options.h"
#include "engine/outputfolder.h"
#include "engine/session.h"

#include <optional>

// chemtk's options turned into the engine's records, once per command. Only
// the form of a value is read here (a number, a pair, a size); whether the
// value will do is the engine's to say, with the same message whoever
// filled the record. A value of the wrong form becomes one the engine
// refuses (a number that is no number, NaN, an empty pair).
namespace Parsing {

using CommandLine::Arguments;

// --cache, --yes, --quiet, --memory.
CommonOptions commonOptions(const Arguments &args);
// --meta, --transpose, --missing.
Csv::ReadOptions readOptions(const Arguments &args);
// The file at path read with the reading options, --where and --id.
Engine::InputOptions inputOptions(const Arguments &args, const QString &path);
// --plots, --color-by, --label, --pcs.
Engine::FigureOptions figureOptions(const Arguments &args);
// --out (a folder), --json, --report, --size, --dpi, --with-spectra.
Engine::WriteOptions writeOptions(const Arguments &args);
// --validate, --folds, --test, --max-components.
Engine::ValidationOptions validationOptions(const Arguments &args);
// --confidence, --limits.
Engine::LimitsOptions limitsOptions(const Arguments &args);
// --size and --dpi.
Figures::Style pictureStyle(const Arguments &args);

// The option as a whole number; fallback when it is not given.
int wholeNumber(const Arguments &args, const QString &name, int fallback);
// The option as a number (NaN when it is none, for the engine to refuse);
// fallback when it is not given.
double realNumber(const Arguments &args, const QString &name, double fallback);
// The option's text, or none when it is not given.
std::optional<QString> optionalText(const Arguments &args, const QString &name);

// --color-by, --label and --pcs draw nothing without --plots: said, not
// ignored.
void notePictureOptions(const Arguments &args);

} // namespace Parsing
