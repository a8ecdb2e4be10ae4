// SPDX-License-Identifier: BSD-3-Clause
#include "commands.h"

namespace Commands {

namespace {

using CommandLine::Command;
using CommandLine::Option;

// Options that several commands take, described once.
struct Shared
{
    // Binds a reference to the vector that readingOptions returns instead of copying it, so that
    // vector has to stay alive as long as this Shared does. Import, export, pca, predict, simca,
    // pls, plsda, preprocess, split, run and plot append it after their own options; nodes and
    // cache do not.
    const QVector<Option> &reading = CommandLine::readingOptions();
    // Also a reference, not a copy. Only the commands that draw append it: pca, predict, simca,
    // pls, plsda, preprocess and plot. Import, export, split, run, cache and nodes leave the
    // picture options out.
    const QVector<Option> &pictures = CommandLine::pictureOptions();
    // Option is filled by aggregate initialisation in field order: name, valueName, description,
    // with optionalValues left empty. Because the value name is not empty, --where takes a value,
    // and each use lands in Arguments::conditions in order. Export, pca, predict, simca, pls,
    // plsda, preprocess, split and plot take it.
    const Option where{"where", "CONDITION",
                       "only the spectra whose metadata meet it: COLUMN=VALUE, !=, <, <=, > or >=, e.g. "
                       "\"train=TRUE\" or \"octane>88\"; given more than once, only the spectra that meet "
                       "every condition"};
    // Only pca uses this shared option. Predict, simca, pls and plsda each declare their own
    // "components" with other value names and texts, so editing this description changes pca's
    // help alone.
    const Option components{"components", "N",
                            "how many score columns to write (1 to 100, default 5); all components are computed, "
                            "and with limits N is also the size of the model they judge by"};
    // Taken by pca, predict, preprocess and plot. Simca, pls and plsda draw pictures but do not
    // declare --color-by.
    const Option colorBy{"color-by", "COLUMN",
                         "colour the points or lines by a metadata column: a palette and a legend for text, a colour "
                         "ramp and a colour bar for numbers"};
    // Taken by pca, predict, simca, pls and plsda.
    const Option json{"json", "FILE", "also write the summary (summary.json) to FILE"};
    // Taken by pca, predict, simca, pls and plsda, and also by run, which appends it to its single
    // option of its own.
    const Option report{"report", "FILE",
                        "also a report of the run for a colleague or an auditor: FILE.html (one self-contained "
                        "file: inputs with checksums, the command, model, figures with captions, tables) or "
                        "FILE.pdf (the same, printed)"};
    // This is the only option here with optionalValues, {"flagged", "all"}. Under the rule in
    // Option, a bare "--contributions" is taken as "--contributions flagged", while
    // "--contributions all" selects every spectrum. The square brackets in the value name only
    // show in the help that the value may be left out. Pca and predict take it.
    const Option contributions{"contributions", "[flagged|all]",
                               "write each flagged spectrum's (or every spectrum's) Q and T2 contribution per "
                               "wavelength to contributions.csv; with --plots, contributions.png draws the worst "
                               "12 flagged",
                               {"flagged", "all"}};
    // Shared by pca, predict, simca, pls and plsda, where --out is a folder. Preprocess, split and
    // plot declare their own "out" whose value is a file, with another value name.
    const Option outFolder{"out", "DIR", "the folder of the results"};
    // The empty value name makes this a flag, recorded in Arguments::flags rather than values, so
    // has() sees it and value() returns nothing. Pca and predict use this one; split declares its
    // own with-spectra with the same text.
    const Option withSpectra{"with-spectra", "", "scored.csv gets the intensities too"};
    // Taken by pca and predict, the two commands whose score plots have points to label.
    const Option label{"label", "COLUMN", "write the values of a metadata column beside the score points"};
    // Taken by pca and predict. The value is two component numbers separated by a comma, as in the
    // default 1,2.
    const Option pcs{"pcs", "I,J",
                     "the components of the score plot (default 1,2): any the model has, whatever --components says"};
    // Taken by pca, predict, simca, pls, plsda, preprocess and plot.
    const Option id{"id", "COLUMN",
                    "the metadata column that names the spectra (on the terminal, in summary.json and beside points); "
                    "by default a text column of unique values, sample, name or id first, else \"spectrum N\""};
};

// Each factory returns a Command by aggregate initialisation in the order name, synopsis,
// description, options, run. Nodes has no options of its own, so the Shared argument goes unnamed
// and unused.
Command nodesCommand(const Shared &)
{
    // The empty braces give an empty option vector. The last field is the free function
    // Commands::nodes, converted to the std::function<int(const Arguments &)> that Command::run
    // holds.
    return {"nodes", "nodes", "Lists the node types of the plug-in, their ports and their parameters.", {}, nodes};
}

// Import reads spectra, so it takes the reading options plus the one option of its own.
Command importCommand(const Shared &s)
{
    // QVector's operator+ makes a new vector that concatenates in order, so the reading options
    // come before --resample in this command's list.
    return {"import", "import SPECTRA... DATASET.qvi",
     "Reads spectra into a dataset (DATASET.qvi and DATASET.qvd): a CSV, whose columns headed by a number are "
     "wavelengths (\"900\", \"900 nm\", \"1100.5 cm-1\", \"X900\" and \"wl_900\" read as 900 and so on) and "
     "the others per-spectrum metadata; or JCAMP-DX (.jdx, .dx, .jcm) and SPC (.spc) files, several, a glob "
     "(\"run/*.spc\") or a folder of them, a row per spectrum with its file, its block or subfile and the "
     "files' labels as metadata, all on one x axis.",
     s.reading + QVector<Option>{{"resample", "", "instrument files on other x axes than the first file's are "
                                                  "interpolated onto it (straight lines between neighbours, never "
                                                  "beyond their own range), and the import says which"}},
     importSpectra};
}

// Export reads a dataset or a CSV and selects from it, so it takes the reading options and
// --where.
Command exportCommand(const Shared &s)
{
    // The reading options come first, then --where and --compression. The value name "affn|difdup"
    // only documents the two choices: unlike --contributions, compression has no optionalValues,
    // so nothing here supplies a default value.
    return {"export", "export INPUT SPECTRA.csv|SPECTRA.jdx",
     "Writes a dataset (or a CSV, read as pca reads it) as CSV: the metadata columns, then the wavelengths; or, "
     "to a .jdx or .dx, as JCAMP-DX: one block per spectrum, titled by its name, its metadata as labels.",
     s.reading + QVector<Option>{s.where, Option{"compression", "affn|difdup",
                                                 "how a JCAMP-DX file keeps its ordinates: affn (numbers as they are, "
                                                 "the default) or difdup (the compact form of differences and repeats)"}},
     exportCsv};
}

// Pca has the longest list. Its own and shared options come first, then the picture options, then
// the reading options, and the vector keeps that order.
Command pcaCommand(const Shared &s)
{
    // The braced list mixes Shared members, which are copied into the vector by value, with Option
    // aggregates written in place, such as preprocess, limits and memory. A later edit to a Shared
    // member therefore reaches this command only through all(), when its list is built.
    return {"pca", "pca INPUT --out DIR [options]",
     "Calculates the principal components of the spectra of INPUT (.csv or .qvi) and writes loadings.csv, "
     "scored.csv, the model loadings.qvi and summary.json into DIR, with outlier limits (T2 and Q) unless "
     "--limits none.",
     QVector<Option>{s.outFolder, s.components,
                     {"preprocess", "CHAIN", "treat the spectra first, e.g. \"msc,sg:15:2:1,autoscale\"; the "
                                             "model keeps the chain and predict applies it"},
                     {"confidence", "LEVELS", "confidence levels of the limits, e.g. 0.95,0.99 (the first flags)"},
                     {"limits", "KIND", "classic (default), data-driven, robust (the cut-offs of ROBPCA's outlier "
                                        "map; the default with --robust) or none"},
                     {"estimation", "KIND", "how data-driven limits estimate their parameters: classic (moments, the "
                                            "default) or robust (medians and interquartile ranges)"},
                     {"robust", "", "robust principal components (ROBPCA, h = 0.75 n): --components of them, fitted "
                                    "so that a cluster of outliers does not turn them; the spectra are held in memory"},
                     {"all-components", "", "compute and write the loadings and scores of every component (by "
                                            "default those of --components and --pcs only; the eigenvalues are "
                                            "always all there)"},
                     {"limits-for", "all", "also fit the limits for every number of components up to "
                                           "--max-components (default 20) and count the flags of each in "
                                           "summary.json"},
                     s.contributions,
                     {"validate", "K", "how many components to keep: the residual variance of calibration "
                                       "and of an element-wise K-fold cross-validation for 1 to "
                                       "--max-components components, in validation.csv, with a suggestion; "
                                       "the model still has --components"},
                     {"folds", "SPLIT", "how --validate deals the spectra into folds: venetian (default: "
                                        "spectrum i into fold i mod K), contiguous or random:SEED"},
                     {"test", "FILE", "validate on the spectra of FILE too (treated by the fitted "
                                      "preprocessing; --where does not select from it)"},
                     {"max-components", "N", "the most components --validate, --test and --limits-for try "
                                             "(1 to 100, default 20; fewer when the spectra allow fewer)"},
                     {"memory", "SIZE", "the memory the analysis may hold, e.g. 2G (default: the "
                                        "\"Calculation/memory\" setting, else half of the physical memory); "
                                        "a larger input is streamed from its file; the results' per-spectrum tables "
                                        "(scores, T2, Q) count too and are held whole"},
                     s.json,
                     s.report,
                     s.withSpectra,
                     {"plots", "", "draw scores, loadings, scree and influence pictures (PNG and SVG)"},
                     s.colorBy,
                     s.label,
                     s.pcs,
                     s.id,
                     s.where}
         + s.pictures + s.reading,
     pca};
}

// Predict projects new spectra onto a saved model. It shares most of pca's output options but not
// --components, --preprocess or the limit options.
Command predictCommand(const Shared &s)
{
    // --model and --data are plain options with values here, not positional arguments, as the
    // synopsis shows. Its "components" is its own Option, so its text can speak of projecting the
    // model's components.
    return {"predict", "predict --model LOADINGS --data INPUT --out DIR [options]",
     "Projects new spectra onto a model written by pca (its loadings.qvi), applying its preprocessing, and "
     "writes scored.csv and summary.json into DIR; with limits in the model, T2, Q and a flag for each. A model "
     "of pls predicts its responses into predicted.csv; class models of simca train judge the spectra into "
     "classified.csv, as simca predict does.",
     QVector<Option>{{"model", "LOADINGS", "the model: loadings.qvi of chemtk pca (or model.qvi of chemtk pls, simca.qvi of "
                                               "chemtk simca train)"},
                     {"data", "INPUT", "the new spectra (.csv or .qvi, JCAMP-DX or SPC files, or a folder of them)"},
                     s.outFolder,
                     {"components", "N", "how many of the model's components to project: the score columns "
                                         "written (1 to 100, default 5)"},
                     {"resample", "", "spectra on other wavelengths than the model's are interpolated onto the "
                                      "model's (straight lines between neighbours, never beyond their own range) "
                                      "instead of refused"},
                     s.json,
                     s.report,
                     s.withSpectra,
                     {"plots", "", "draw the new spectra's scores over the model's (PNG and SVG)"},
                     s.contributions,
                     s.colorBy,
                     s.label,
                     s.pcs,
                     s.id,
                     s.where}
         + s.pictures + s.reading,
     predict};
}

// One Command serves both subcommands of simca, train and predict. It uses a single option list
// and the single run function simca.
Command simcaCommand(const Shared &s)
{
    // Nothing in the Option records ties an option to train or to predict; only the "train:" and
    // "predict:" prefixes of the descriptions say which. The word train or predict itself is not
    // an option.
    return {"simca", "simca train INPUT --class COLUMN --out DIR | simca predict --model M --data D --out DIR",
     "Class models for authentication (DD-SIMCA): train fits one PCA model per class of a metadata column, "
     "each with its preprocessing and its acceptance area, into DIR/simca.qvi; predict judges spectra by "
     "every class (in, extreme or out) and writes the classes that accept each to classified.csv.",
     QVector<Option>{s.outFolder,
                     {"class", "COLUMN", "train: the column of the classes; predict: the spectra's own classes, "
                                         "for the confusion table, sensitivity and specificity"},
                     {"classes", "A,B,...", "train: the classes to model (default: every class in the column)"},
                     {"components", "N|A=3,B=4", "train: the components of every class (default 5), or per "
                                                 "class with a bare N for the rest"},
                     {"alpha", "A", "train: the significance of the acceptance (extreme) limit (default 0.05)"},
                     {"gamma", "G", "train: the significance of the outlier limit (default 0.01)"},
                     {"estimation", "KIND", "train: classic (moments, default) or robust (medians and "
                                            "interquartile ranges)"},
                     {"preprocess", "CHAIN", "train: a chain fitted on each class's spectra, e.g. \"snv\""},
                     {"robust", "", "train: each class's PCA robust (ROBPCA), so that outliers among its training "
                                    "spectra do not turn its components"},
                     {"model", "M", "predict: simca.qvi of simca train"},
                     {"data", "D", "predict: the spectra to judge"},
                     s.json,
                     s.report,
                     {"plots", "", "an acceptance plot per class, and Cooman's plot of two classes"},
                     s.id,
                     s.where}
         + s.pictures + s.reading,
     simca};
}

// Pls appends the picture options and the reading options after its own. It takes neither
// --contributions nor --resample.
Command plsCommand(const Shared &s)
{
    // "y" takes a comma-separated list of columns as one value. Since Arguments::values keeps only
    // the last value of each option, giving --y twice keeps only the second list.
    return {"pls", "pls INPUT --y COLUMN[,COLUMN...] --out DIR [options]",
     "Calibrates responses from spectra by PLS regression (SIMPLS) and writes the model model.qvi, fitted.csv, "
     "validation.csv (RMSEC, R2, and RMSECV, Q2 and bias with --validate, RMSEP with --test, for every number "
     "of components), coefficients.csv (with VIP) and summary.json into DIR; chemtk predict applies the model.",
     QVector<Option>{s.outFolder,
                     {"y", "COLUMNS", "the response columns (PLS1 for one, PLS2 for several)"},
                     {"components", "N", "the model's components (default: the suggested number with --validate "
                                         "or --test, else 5 at most)"},
                     {"validate", "K", "K-fold cross-validation of 1 to --max-components components"},
                     {"folds", "SPLIT", "venetian (default), contiguous or random:SEED"},
                     {"test", "FILE", "spectra with the same response columns, predicted for every number of "
                                      "components"},
                     {"max-components", "N", "the most components tried (1 to 100, default 20)"},
                     {"preprocess", "CHAIN", "treat the spectra first; the model keeps the chain"},
                     {"scale-y", "", "scale the responses to unit variance (PLS2 of responses of different units)"},
                     {"intervals", "N", "interval PLS: cross-validate a model on each of N intervals of the wavelengths, "
                                        "then join the best while RMSECV falls; prints the range: chain that keeps "
                                        "them (needs --validate)"},
                     {"interval-width", "W", "interval PLS over intervals W wide in the wavelengths' units (e.g. 50 "
                                             "for 50 nm) instead of N of them"},
                     {"select", "vip:T", "the wavelengths whose VIP reaches T (vip:1: above the average) cross-validated "
                                         "alone; prints their RMSECV and the range: chain that keeps them (needs "
                                         "--validate)"},
                     {"confidence", "LEVELS", "levels of the T2 and Q limits of the X part (default 0.95,0.99)"},
                     s.json,
                     s.report,
                     {"plots", "", "predicted against measured, RMSE against components, coefficients and VIP, "
                                   "and the influence plot"},
                     s.id,
                     s.where}
         + s.pictures + s.reading,
     pls};
}

// Like simca, plsda covers train and predict with one option list, marked by the description
// prefixes.
Command plsdaCommand(const Shared &s)
{
    // "rule" has the value name largest|bayes but no optionalValues, so the value may not be left
    // out. Only --resample here carries a "predict:" prefix, apart from --model and --data.
    return {"plsda", "plsda train INPUT --class COLUMN --out DIR | plsda predict --model M --data D --out DIR",
     "Discriminant analysis by PLS (PLS-DA): train fits a PLS2 model of the class indicators of a metadata column "
     "(SIMPLS, cross-validated like pls) into DIR/model.qvi, with classified.csv (every class's membership and the "
     "class assigned), validation.csv and summary.json (confusion, sensitivity, specificity and the share assigned "
     "right for training, cross-validation and test); predict assigns new spectra.",
     QVector<Option>{s.outFolder,
                     {"class", "COLUMN", "train: the column of the classes; predict: the spectra's own classes, for "
                                         "the confusion table"},
                     {"components", "N", "train: the model's components (default: the suggested number with "
                                         "--validate or --test, else 5 at most)"},
                     {"validate", "K", "train: K-fold cross-validation of 1 to --max-components components"},
                     {"folds", "SPLIT", "train: venetian (default), contiguous or random:SEED"},
                     {"test", "FILE", "train: spectra with the same class column, assigned for every number of "
                                      "components"},
                     {"max-components", "N", "train: the most components tried (1 to 100, default 20)"},
                     {"rule", "largest|bayes", "train: assign to the class of the largest membership (default), or "
                                               "by per-class thresholds fitted on the training memberships (Bayes, "
                                               "with \"none\" when no class reaches its threshold)"},
                     {"preprocess", "CHAIN", "train: treat the spectra first; the model keeps the chain"},
                     {"confidence", "LEVELS", "train: levels of the T2 and Q limits of the X part (default 0.95,0.99)"},
                     {"model", "M", "predict: model.qvi of plsda train"},
                     {"data", "D", "predict: the spectra to assign"},
                     {"resample", "", "predict: spectra on other wavelengths than the model's are interpolated "
                                      "onto the model's instead of refused"},
                     s.json,
                     s.report,
                     {"plots", "", "the memberships of every class (with its threshold) and the confusion of the "
                                   "assignments"},
                     s.id,
                     s.where}
         + s.pictures + s.reading,
     plsda};
}

// Preprocess writes treated spectra to a file. It takes no folder --out, and it has its own
// --chain.
Command preprocessCommand(const Shared &s)
{
    // Here "out" is an Option of its own whose value is a file. It must not be confused with
    // Shared::outFolder, which shares the name "out" but names a folder.
    return {"preprocess", "preprocess INPUT --chain CHAIN --out FILE.csv|FILE.qvi [options]",
     "Writes the spectra of INPUT treated by a preprocessing chain: steps applied in order, separated by "
     "commas: range:LO-HI[,LO-HI...], snv, msc, sg:WINDOW:ORDER:DERIVATIVE, detrend:ORDER, autoscale, pareto, "
     "normalize:area, normalize:max, resample:START:END:STEP[:cubic], emsc[:ORDER[:FILE]], als:LAMBDA:P[:ITER], "
     "arpls:LAMBDA[:RATIO], osc:RESPONSE:N (fitted with the column RESPONSE of INPUT).",
     QVector<Option>{{"chain", "CHAIN", "the steps, e.g. \"msc,sg:15:2:1,autoscale\""},
                     {"out", "FILE", "the treated spectra, .csv or .qvi"},
                     {"plots", "", "draw them too, as FILE's name with .png and .svg, beside it"},
                     s.colorBy, s.id, s.where}
         + s.pictures + s.reading,
     preprocess};
}

// Split appends only the reading options and no picture options; its output is a table, not a
// drawing.
Command splitCommand(const Shared &s)
{
    // "test" here takes a SIZE, a fraction or a count, while pca, pls and plsda declare a "test"
    // that takes a FILE. The same option name carries different values depending on the command.
    return {"split", "split INPUT --out SETS.csv [options]",
     "Chooses calibration and test sets from the spectra of INPUT and writes its metadata with a column \"set\" "
     "(\"calibration\" or \"test\") to SETS.csv: Kennard-Stone (the calibration set spans the spectra: the two "
     "farthest apart first, then always the spectrum farthest from those chosen), DUPLEX (both sets span them, "
     "taking the farthest spectra in turn) or a random draw. With --with-spectra the file holds the spectra too, "
     "and --where \"set=calibration\" or \"set=test\" selects either set from it.",
     QVector<Option>{{"out", "SETS.csv", "the metadata of every spectrum with its set"},
                     {"method", "METHOD", "kennard-stone (default), duplex, random or random:SEED"},
                     {"test", "SIZE", "the test set: a fraction of the spectra (default 0.25) or a count"},
                     {"on", "spectra|scores:N", "the distances between the spectra (default) or between their scores "
                                                "on the first N principal components"},
                     {"preprocess", "CHAIN", "treat the spectra before the distances are measured, e.g. \"snv\" "
                                             "(SETS.csv keeps them as they were)"},
                     {"with-spectra", "", "SETS.csv gets the intensities too"},
                     s.where}
         + s.reading,
     split};
}

// Run's list is the flag --allow-outside, then --report, then the reading options. It has no
// --where and no picture options.
Command runCommand(const Shared &s)
{
    // The synopsis names the recipe as the one positional argument. The recipe's keys are
    // described only in this text, which the help shows.
    return {"run", "run RECIPE.json [options]",
     "Runs a processing graph from a recipe: \"input\" (name -> file), \"nodes\" (each with \"name\", \"type\" "
     "and \"config\"), \"connections\" (\"source\" and \"sink\" as name.port) and \"output\" (name.port -> "
     ".csv or .qvi file).",
     QVector<Option>{{"allow-outside", "", "let the recipe name files outside its folder"}, s.report} + s.reading,
     run};
}

// Cache reads no spectra, so it declares neither the reading options nor --where, and the Shared
// argument goes unused.
Command cacheCommand(const Shared &)
{
    // The single option --max-size takes a value; the subcommand words list, stats, prune and
    // clear are left to the positional arguments.
    return {"cache", "cache [list|stats|prune|clear] [options]",
     "Shows and manages the cache of results: list its results and copies of inputs (most recently used "
     "first), stats (what it holds against its limit, the setting \"Cache/max_size\"), prune (delete what was "
     "used least recently until it fits the limit or --max-size) or clear (delete everything no running "
     "command uses).",
     QVector<Option>{{"max-size", "SIZE", "with prune: the size to bring the cache down to, e.g. 5G"}},
     cache};
}

// Plot appends the picture options and the reading options after its own; --max-spectra controls
// how many spectra are drawn.
Command plotCommand(const Shared &s)
{
    // The value name of --out is "FILE.png", which matches the synopsis.
    return {"plot", "plot INPUT --out FILE.png [options]",
     "Draws the spectra of INPUT (the first 50 unless --max-spectra) as FILE.png and FILE.svg.",
     QVector<Option>{{"out", "FILE.png", "the picture"},
                     {"max-spectra", "N", "how many spectra to draw (default 50); a colour ramp spans all"},
                     s.colorBy, s.id, s.where}
         + s.pictures + s.reading,
     plot};
}

} // namespace

// Builds every Command once and hands out the same list on every call.
const QVector<Command> &all()
{
    // A function-local static is constructed on the first call, and since C++11 that
    // initialisation is thread-safe. It is declared before list, so it is complete when the
    // factories read its members.
    static const Shared shared;
    // This order is the one the header promises for `chemtk --help`, and it is not the order the
    // factories are defined in: split comes before preprocess here. The Options are copied into
    // each Command's vector as the list is built.
    static const QVector<Command> list{nodesCommand(shared),  importCommand(shared),     exportCommand(shared),
                                       pcaCommand(shared),    predictCommand(shared),    simcaCommand(shared),
                                       plsCommand(shared),    plsdaCommand(shared),      splitCommand(shared),
                                       preprocessCommand(shared),
                                       runCommand(shared),
                                       cacheCommand(shared),  plotCommand(shared)};
    // Returns a reference to the static list, so every caller sees the same thirteen commands. The
    // reference stays valid until static destruction.
    return list;
}

} // namespace Commands
