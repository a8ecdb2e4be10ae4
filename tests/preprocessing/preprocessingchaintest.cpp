// SPDX-License-Identifier: BSD-3-Clause
// The preprocessing chain against numbers computed independently with
// numpy and scipy (scripts/reference_preprocessing.py prints them; scipy
// 1.10.1, numpy 1.24.2) on the same fixture, made by the same formula.

#include "preprocessing/preprocessingchain.h"

#include <QtTest>

#include <cmath>
#include <vector>

namespace {

// Spectra, their responses, a fresh spectrum, and what osc:y:N makes of them.
struct OscCase
{
    // This is the fixture case's row name in the data-driven test.
    const char *name;
    // n spectra of d wavelengths each, and the number of components OSC removes.
    int n, d, components;
    // The spectra are stored row by row, n × d floats.
    std::vector<float> x;
    // One response per spectrum, handed back when the chain asks for column "y".
    std::vector<double> y;
    // One more spectrum of d values, corrected only through the stored record.
    std::vector<float> fresh;
    // The expected results: n × d corrected training values and d corrected fresh values.
    std::vector<double> corrected, freshCorrected;
};

#include "oscfixture.inc"

} // namespace

namespace {

// The fixture and every reference row are sized to these numbers: 6 spectra, 25 wavelengths.
constexpr int N = 6, D = 25;

// One expected row holds the chain text, which spectrum of the fixture it is, and that spectrum's
// D values after fitting the chain on all N spectra.
struct Expected
{
    const char *chain;
    int row;
    std::vector<double> values;
};

// Each chain has two rows, spectra 1 and 4, both fitted on the whole fixture. againstScipy
// compares them with a tolerance relative to the row's largest magnitude.
const std::vector<Expected> References{
    {"sg:5:2:0", 1, {0.10252118600266316, 0.1269931582467896, 0.15499291228396544, 0.18100149588925485, 0.22426719580377838, 0.30769879647663645, 0.4497621485165184, 0.6532221121447424, 0.8977292324815472, 1.1401356526783528, 1.3254353029387331, 1.4067365782601484, 1.365504390852791, 1.2202103018760675, 1.0177408184323986, 0.8131599834987091, 0.6496834278106686, 0.5476758565221511, 0.5043211409023827, 0.5010827336992534, 0.51502673796245, 0.5296363881656099, 0.540370840685708, 0.5542510185922894, 0.5697026303836279}},
    {"sg:5:2:0", 4, {0.39785386238779324, 0.41988557917731123, 0.44073129977498715, 0.4602414250373838, 0.48220789687974086, 0.5089175922530035, 0.5444977487836562, 0.6054433856691629, 0.7087357657296313, 0.8751037597656244, 1.1186285070010586, 1.419986973490033, 1.7293733528682154, 1.9721378803253165, 2.074598724501472, 2.011331442424228, 1.8104275362832196, 1.5394151517323076, 1.2783217396054942, 1.0760766046387802, 0.9477708203451968, 0.8857320598193572, 0.8650853378432133, 0.8653551868029998, 0.8905461209160942}},
    {"sg:11:3:1", 1, {-0.016402993815796935, -0.0015909910844617535, 0.013528891024993814, 0.028956652512569764, 0.04469229337826611, 0.06073581362208288, 0.08852932330947474, 0.1104822364529391, 0.11648524990529636, 0.10002901057749643, 0.061734854364543366, 0.01000727827732381, -0.041726987956565015, -0.08003506801368289, -0.09649966284343228, -0.09049175015673123, -0.06852519269034024, -0.04072183578998059, -0.016314865380131927, -0.0003872471221121249, 0.008739290607003403, 0.012468873777172873, 0.010801502388396361, 0.0037371764406738117, -0.00872410406599479}},
    {"sg:11:3:1", 4, {0.028903062440159694, 0.015685459273261634, 0.007638030101508285, 0.004760774924899635, 0.007053693743435695, 0.014516786557116435, 0.024984609981146357, 0.04556638098494806, 0.0733789230154852, 0.1080285641997937, 0.13678815634957378, 0.14511197803089024, 0.12695016712529214, 0.07771804151881459, 0.009386180847211708, -0.05691562154168941, -0.10677154677129107, -0.1261479051866176, -0.11561250559285156, -0.0885295285130529, -0.06899935120561834, -0.04259173464964975, -0.009306678845147104, 0.030855816207889603, 0.07789575050946035}},
    {"sg:15:2:2", 1, {-0.0011406743615437025, -0.0011406743615437025, -0.0011406743615437025, -0.0011406743615437025, -0.0011406743615437025, -0.0011406743615437025, -0.0011406743615437025, -0.0011406743615437497, -0.0045453649376650165, -0.007636681797480208, -0.009793752090404692, -0.010567150111824974, -0.009793032588029094, -0.007635904529024249, -0.00454524441416915, -0.0011413214799274908, 0.0019348154678872887, 0.004169808603153699, 0.004169808603153736, 0.004169808603153736, 0.004169808603153736, 0.004169808603153736, 0.004169808603153736, 0.004169808603153736, 0.004169808603153736}},
    {"sg:15:2:2", 4, {0.006812684296954809, 0.006812684296954809, 0.006812684296954809, 0.006812684296954809, 0.006812684296954809, 0.006812684296954809, 0.006812684296954809, 0.006812684296954765, 0.005397789182686801, 0.002547210368972496, -0.0015695886572061491, -0.005907512531792265, -0.009731866597512892, -0.012446969261112504, -0.013300233323707474, -0.01238273994656411, -0.009815832716789197, -0.005861973766846828, -0.005861973766846741, -0.005861973766846741, -0.005861973766846741, -0.005861973766846741, -0.005861973766846741, -0.005861973766846741, -0.005861973766846741}},
    {"snv", 1, {-1.3802070124431567, -1.30519795745194, -1.2413256814895313, -1.1774902194760364, -1.071556608173808, -0.8651268095537431, -0.5111196993331532, -0.0018453769573523488, 0.6124546285094814, 1.2235755797779497, 1.6919325593439436, 1.8974004956392074, 1.7922422524930193, 1.424023689831511, 0.9128557056661124, 0.39848017099336186, -0.010715636404959268, -0.26444900955221073, -0.37054792928562874, -0.376284639112048, -0.3401247625473308, -0.3040855850086356, -0.27907239031308795, -0.2510615629465456, -0.20275420220542043}},
    {"snv", 4, {-1.1629416360583427, -1.140193913668391, -1.07156062668819, -1.0618943488995916, -1.0172405096790311, -0.9475679731189901, -0.9136237958513875, -0.7829188075227553, -0.5914567525154736, -0.3167916243046272, 0.15589605649671284, 0.6951148600624443, 1.2514469265623323, 1.7304539933865088, 1.8942690609584483, 1.7798973135529927, 1.4283007328297372, 0.8974535924762833, 0.43899867485757477, 0.07673530129453279, -0.18155937473246542, -0.2633561451752663, -0.31230516488200943, -0.32130267362464787, -0.2638531657564012}},
    {"msc", 1, {0.17471774949329857, 0.21111812329157542, 0.24211404399275746, 0.27309209963082687, 0.3244995337020066, 0.4246757302125911, 0.5964682043450295, 0.8436087089482933, 1.1417160484674298, 1.438280657430115, 1.6655648050470977, 1.7652742292703985, 1.7142430656470258, 1.5355540617405965, 1.287494601459289, 1.0378785819404581, 0.8393041518569075, 0.7161724895697463, 0.6646848346680546, 0.6619009256842878, 0.6794485807455252, 0.6969376630162534, 0.7090760593327198, 0.7226691460161946, 0.7461117288935694}},
    {"msc", 4, {0.32128900032154856, 0.33152335301267727, 0.3624019286021659, 0.3667508517340325, 0.38684091313719265, 0.41818705407462536, 0.433458766820702, 0.4922638166676252, 0.5784038778272588, 0.7019775590018449, 0.9146429131477836, 1.1572410651200373, 1.4075385887287912, 1.6230470769802203, 1.696748573284434, 1.645291957945873, 1.4871063009191199, 1.2482746163081717, 1.042012677663941, 0.8790279590813016, 0.7628194540105336, 0.7260185390285264, 0.7039960471510491, 0.6999480076930702, 0.7257949261395134}},
    {"detrend:2", 1, {0.18818113719089524, 0.06091760034246363, -0.05832583153028281, -0.1651146399112804, -0.24261559394744836, -0.2674982435808033, -0.22095332987350957, -0.09990868042245893, 0.07556384064469057, 0.26223563687881324, 0.40434149669772523, 0.4538905615463591, 0.3918114908642565, 0.23710719907990097, 0.03776288230665159, -0.15039354378677672, -0.2840605564683756, -0.34314984072852894, -0.33078873306908463, -0.2658628459778356, -0.17172963041662115, -0.06517530407563754, 0.049443391140584936, 0.17772899381770912, 0.3265925433074699}},
    {"detrend:2", 4, {0.465246560912874, 0.2727794102090684, 0.12019701769349922, -0.049940152490080436, -0.18616262531054417, -0.29393146772918044, -0.4065246681800545, -0.45136302162700304, -0.44816982423549234, -0.38464887620671107, -0.19790064760672976, 0.040042231120651195, 0.30210804557441406, 0.5365623482750834, 0.6130986569078232, 0.5519888687883849, 0.3756724637446496, 0.11590846544299893, -0.08945009972603657, -0.22736566939261138, -0.29357782275747013, -0.24835416321775483, -0.1703880210616262, -0.0557878686361164, 0.10996085952660906}},
    {"autoscale", 1, {-0.8037549595290137, -0.7479044017067369, -0.6987376301130295, -0.6994135222713909, -0.6955427664216675, -0.6420975368870576, -0.36899662584689236, 0.1156400176849903, 0.648494007205085, 0.8362003335829225, 0.5956816014999429, 0.0753629634267648, -0.35730269658758845, -0.591503749235303, -0.6740374177009253, -0.7004994869020409, -0.6863146919411124, -0.6436857718366921, -0.5686614227574296, -0.48792555994019465, -0.3969852685744577, -0.3406220503328204, -0.3156807053625953, -0.3063194174206613, -0.2946886481469787}},
    {"autoscale", 4, {0.8020444676141102, 0.7443353304176765, 0.7768646572020202, 0.6484614363859478, 0.5906223157974719, 0.5597570195312835, 0.24621830225428606, -0.22302028809293015, -0.6007849882580211, -0.7995772387282267, -0.40905927796476516, 0.10472464309951705, 0.5112334700172027, 0.6929390164303164, 0.7310599185637545, 0.7186414337858595, 0.6746407197586224, 0.5754726611276649, 0.5029214168785816, 0.4227801786861438, 0.3436626469900363, 0.3367423459536552, 0.2984885518169729, 0.2676832662652881, 0.29227775067589684}},
    {"pareto", 1, {-0.3470798692247986, -0.3250853687527859, -0.3118968867799059, -0.31523071901825656, -0.3102757921815278, -0.26944809415801957, -0.14019558966778348, 0.04122961005516715, 0.24859401652249938, 0.34426657570891256, 0.26935249699976993, 0.03902437583604583, -0.2283191478090229, -0.45623947625076255, -0.584921690933531, -0.6444056326003111, -0.6368442685917709, -0.5778114479015339, -0.48317892687146363, -0.38853455657380725, -0.29948954260720195, -0.2491197515547562, -0.22982014498756834, -0.2248915266441091, -0.21811810580656982}},
    {"pareto", 4, {0.3463412394930671, 0.3235340303016931, 0.3467706011360138, 0.29226624641700216, 0.26347165948822715, 0.23489493953752275, 0.09354752226342314, -0.07951433851826566, -0.23030521737767107, -0.3291887206170998, -0.18496649495853704, 0.054228412018096195, 0.32668208586319414, 0.5344786644862358, 0.634405142074435, 0.6610948279200263, 0.6260117709585185, 0.5165792162923345, 0.4273211102131057, 0.33665936515838585, 0.2592624389509864, 0.2462822635233761, 0.2173040071515065, 0.1965258974255992, 0.2163336448407577}},
    {"msc,sg:5:2:1,autoscale", 1, {0.7589125162460729, 0.8763199635624472, 0.31088414641021334, 0.18395333922391102, 0.2779257687348644, 0.3726666591697112, 0.4630825871887543, 0.5484422399553479, 0.6668497666396115, 0.8989769521920127, -0.17674836341272432, -0.4410792483367483, -0.5335720513433473, -0.580808204850499, -0.5845460493930644, -0.4674814647469979, 0.12303050924095944, 0.9794940281923538, 1.0720655282780274, 1.058624188938912, 1.000692165654636, 0.9326586358983081, 0.8427453533525052, 0.4733479952628529, -0.24934587710287903}},
    {"msc,sg:5:2:1,autoscale", 4, {0.3200585157605612, -0.2875379320890667, -0.71621363809993, -0.6671570654230595, -0.7031850132754082, -0.700662343255734, -0.7343705061654617, -0.7995983021568268, -0.8336876605123424, -0.7381816077571683, 0.5728880934946998, 0.7590457099426443, 0.7904974586377813, 0.794427172929205, 0.748040156964396, 0.5438280037331686, -0.13444498486572148, -0.9781615914700356, -0.9850860127803416, -0.8233035937876593, -0.7445944866297873, -0.6871756707774522, -0.5010303067360709, -0.11080579033776085, 0.39593984434490864}},
};

// The formula must stay identical to the one the reference script uses, or every reference row
// fails. Row r is a Gaussian of height 1 + 0.1 r centred at wavelength 10 + r, plus a slope 0.02 i
// (r % 3), an offset 0.1 r and a small sine. For example, r = 0 peaks at 1 at i = 10.
std::vector<float> fixture()
{
    std::vector<float> x(size_t(N * D));
    for (int r = 0; r < N; ++r)
        for (int i = 0; i < D; ++i)
            x[size_t(r * D + i)] = float((1 + 0.1 * r) * std::exp(-std::pow((i - 10 - r) / 4.0, 2))
                                         + 0.02 * i * (r % 3) + 0.1 * r + 0.01 * std::sin(i * r));
    return x;
}

// This builds an evenly spaced axis: 1000, 1002, … For d = 25 it ends at 1048.
std::vector<double> calibration(int d = D)
{
    std::vector<double> axis;
    for (int i = 0; i < d; ++i)
        axis.push_back(1000.0 + 2.0 * i);
    return axis;
}

// The chain fitted on x (n spectra) and applied to them.
std::vector<float> fitAndApply(PreprocessingChain &chain, const std::vector<float> &x, int n, int d)
{
    // The axis is set before fitting, because steps such as range, resample and the Savitzky-Golay
    // check work from it.
    chain.setInputAxis(calibration(d));
    // fit is handed a function that is fed blocks of rows. The third argument is the index of the
    // block's first row, so here all n rows arrive as one block from row 0.
    chain.fit([&](const std::function<void(const float *, quint64, quint64)> &block) {
        block(x.data(), quint64(n), 0);
    });
    // The output width comes from outputAxis after fitting, since range and resample change the
    // number of wavelengths.
    std::vector<float> out(size_t(n) * chain.outputAxis().size());
    // apply writes n rows, each outputAxis().size() values long.
    chain.apply(x.data(), quint64(n), out.data());
    return out;
}

} // namespace

class PreprocessingChainTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void againstScipy_data();
    void againstScipy();
    void rangesKeepTheirWavelengths();
    void resamplingKeepsStraightLines_data();
    void resamplingKeepsStraightLines();
    void fittedValuesTravelWithTheChain();
    void emscRecoversTheReference();
    void emscModelsTheFileSpectra_data();
    void emscModelsTheFileSpectra();
    void emscFileRefusals_data();
    void emscFileRefusals();
    void oscAgainstNumpy_data();
    void oscAgainstNumpy();
    void oscRefusals_data();
    void oscRefusals();
    void baselinesTakeOffACurvedBackground_data();
    void baselinesTakeOffACurvedBackground();
    void baselineIsTheWhittakerSmoother();
    void badSpectraAreNamed_data();
    void badSpectraAreNamed();
    void refusals_data();
    void refusals();
    void zeroDeviationIsLeftUnscaled();
    void recordsWithoutMeansScaleOnly_data();
    void recordsWithoutMeansScaleOnly();
    void singlePrecisionAxesAreEven_data();
    void singlePrecisionAxesAreEven();
    void tamperedRecordsAreRefused_data();
    void tamperedRecordsAreRefused();
};

void PreprocessingChainTest::againstScipy_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<int>("row");
    QTest::addColumn<std::vector<double>>("expected");
    // Each reference becomes one named row, such as "snv, spectrum 1".
    for (const Expected &reference : References)
        QTest::addRow("%s, spectrum %d", reference.chain, reference.row) << QString(reference.chain) << reference.row
                                                                         << reference.values;
}

void PreprocessingChainTest::againstScipy()
{
    QFETCH(QString, chain);
    QFETCH(int, row);
    QFETCH(std::vector<double>, expected);
    // Every row refits the chain on the fixture, so rows do not share state.
    PreprocessingChain parsed = PreprocessingChain::parse(chain);
    const std::vector<float> out = fitAndApply(parsed, fixture(), N, D);
    // The tolerance is relative to the largest magnitude in the expected row. For snv spectrum 1
    // that is about 1.897, allowing about 1.9e-6 after the float output.
    double scale = 0;
    for (double value : expected)
        scale = std::max(scale, std::abs(value));
    for (int i = 0; i < D; ++i) {
        const double actual = out[size_t(row * D + i)];
        QVERIFY2(std::abs(actual - expected[size_t(i)]) <= 1e-6 * scale,
                 qPrintable(QStringLiteral("wavelength %1: %2, scipy %3").arg(i).arg(actual, 0, 'g', 12)
                                .arg(expected[size_t(i)], 0, 'g', 12)));
    }
}

void PreprocessingChainTest::rangesKeepTheirWavelengths()
{
    // Spaces around steps and ranges are accepted. text returns the normalised form without them.
    PreprocessingChain chain = PreprocessingChain::parse(" range:1004-1010, 1040-1100 ,snv");
    QCOMPARE(chain.text(), QStringLiteral("range:1004-1010,1040-1100,snv"));
    const std::vector<float> out = fitAndApply(chain, fixture(), N, D);
    // The bounds are inclusive. 1004-1010 keeps four wavelengths; 1040-1100 keeps 1040 to 1048,
    // where the axis ends, which is five more. That makes nine, and snv keeps the axis as it is.
    QCOMPARE(chain.outputAxis(), (std::vector<double>{1004, 1006, 1008, 1010, 1040, 1042, 1044, 1046, 1048}));
    QCOMPARE(out.size(), size_t(N * 9));
}

// A straight line comes out of resampling as the same line on the new axis,
// whatever the old axis (uneven, descending) and however interpolated; the
// step travels with a model as any other.
void PreprocessingChainTest::resamplingKeepsStraightLines_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<bool>("descending");
    // The format is resample:START:END:STEP, with an optional method. Here 1001.5 to 1040.5 by
    // 0.75 gives 53 points.
    QTest::newRow("linear") << "resample:1001.5:1040.5:0.75" << false;
    QTest::newRow("cubic") << "resample:1001.5:1040.5:0.75:cubic" << false;
    QTest::newRow("linear, descending axis") << "resample:1001.5:1040.5:0.75" << true;
    // The target ends coincide with the first and last input wavelengths, and the input runs
    // backwards.
    QTest::newRow("cubic, onto the old ends") << "resample:1000:1048:4:cubic" << true;
}

void PreprocessingChainTest::resamplingKeepsStraightLines()
{
    QFETCH(QString, chain);
    QFETCH(bool, descending);
    // An uneven axis from 1000 to 1048, and lines a + b x.
    std::vector<double> axis;
    for (int i = 0; i < D; ++i)
        axis.push_back(1000 + 48.0 * std::pow(i / double(D - 1), 1.3));
    if (descending)
        std::reverse(axis.begin(), axis.end());
    std::vector<float> lines;
    for (int r = 0; r < N; ++r) {
        for (double x : axis)
            lines.push_back(float(0.5 * r - 3 + (x - 1000) * 0.01 * (r + 1)));
    }
    PreprocessingChain parsed = PreprocessingChain::parse(chain);
    parsed.setInputAxis(axis);
    parsed.fit([&](const std::function<void(const float *, quint64, quint64)> &block) { block(lines.data(), N, 0); });
    const std::vector<double> &out = parsed.outputAxis();
    // The output axis runs upward from START even when the input descends.
    QCOMPARE(out.front(), chain.contains("1001.5") ? 1001.5 : 1000.0);
    QCOMPARE(out.back(), chain.contains("1001.5") ? 1040.5 : 1048.0);
    std::vector<float> treated(size_t(N) * out.size());
    parsed.apply(lines.data(), N, treated.data());
    for (int r = 0; r < N; ++r) {
        for (size_t k = 0; k < out.size(); ++k)
            QVERIFY(std::abs(treated[size_t(r) * out.size() + k] - (0.5 * r - 3 + (out[k] - 1000) * 0.01 * (r + 1))) < 1e-5);
    }
    // The stored record must rebuild the same step. Exact equality shows that nothing is refitted
    // or rounded on the way through.
    PreprocessingChain stored = PreprocessingChain::fromVariant(parsed.toVariant());
    std::vector<float> again(treated.size());
    stored.apply(lines.data(), N, again.data());
    QVERIFY(again == treated);
}

void PreprocessingChainTest::fittedValuesTravelWithTheChain()
{
    // These three steps each carry fitted values: the msc reference and the autoscale means and
    // deviations.
    PreprocessingChain chain = PreprocessingChain::parse("msc,sg:5:2:1,autoscale");
    const std::vector<float> training = fixture();
    const std::vector<float> out = fitAndApply(chain, training, N, D);

    // Kept, read back (as a model keeps it in its header), applied anew.
    const PreprocessingChain stored = PreprocessingChain::fromVariant(chain.toVariant());
    // isFitted on the rebuilt chain shows the record carried the fitted values, so apply needs no
    // new fit.
    QVERIFY(stored.isFitted());
    std::vector<float> again(out.size());
    stored.apply(training.data(), N, again.data());
    QVERIFY(again == out);
}

// Spectra made from one reference r by known multiplicative and polynomial
// terms, x = b r + a0 + a1 λ + a2 λ²: EMSC of order 2 against their mean
// takes every one back to that mean (which is itself such a spectrum of r),
// a new one made alike too, and the record keeps the reference.
void PreprocessingChainTest::emscRecoversTheReference()
{
    // These are eight spectra of 60 wavelengths on the 1000–1118 axis.
    const int n = 8, d = 60;
    std::vector<double> axis = calibration(d);
    // l maps the axis onto −1 to 1. The reference r has bands at indices 20 and 40, and each
    // spectrum is b r plus a quadratic in l.
    auto made = [&](double b, double a0, double a1, double a2, std::vector<float> &into) {
        for (int i = 0; i < d; ++i) {
            const double l = (axis[size_t(i)] - axis.front()) / (axis.back() - axis.front()) * 2 - 1;
            const double r = std::exp(-std::pow((i - 20) / 4.0, 2)) + 0.6 * std::exp(-std::pow((i - 40) / 6.0, 2));
            into.push_back(float(b * r + a0 + a1 * l + a2 * l * l));
        }
    };
    std::vector<float> x;
    for (int r = 0; r < n; ++r)
        made(0.7 + 0.1 * r, 0.05 * r, 0.02 * (r % 3) - 0.02, 0.01 * std::sin(r), x);
    PreprocessingChain chain = PreprocessingChain::parse("emsc:2");
    const std::vector<float> out = fitAndApply(chain, x, n, d);
    // This mean is the reference emsc fits against, so every corrected spectrum must equal it.
    std::vector<double> mean(size_t(d), 0.0);
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            mean[size_t(i)] += x[size_t(r * d + i)] / double(n);
    double worst = 0;
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            worst = std::max(worst, std::abs(out[size_t(r * d + i)] - mean[size_t(i)]));
    // The error is absolute and taken over all spectra and wavelengths.
    QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    std::vector<float> fresh;
    // The fresh spectrum has b = 1.7, beyond the training range, yet must still come back as the
    // mean.
    made(1.7, -0.3, 0.15, -0.08, fresh);
    const PreprocessingChain stored = PreprocessingChain::fromVariant(chain.toVariant());
    std::vector<float> corrected(static_cast<size_t>(d));
    // It is corrected through the stored record, so the record must carry the reference and the
    // fitted model.
    stored.apply(fresh.data(), 1, corrected.data());
    for (int i = 0; i < d; ++i)
        QVERIFY2(std::abs(corrected[size_t(i)] - mean[size_t(i)]) < 1e-5, qPrintable(QString::number(i)));
}

namespace {

// Spectra of d wavelengths made from one reference r with known scatter
// terms, b r + a0 + a1 λ + a2 λ², plus a known amount of a second spectrum:
// a broad band (what EMSC is to take off) or a narrow peak (a constituent
// whose variation is to stay).
struct Scattered
{
    // The calibration axis that the file's wavelength columns are matched against.
    std::vector<double> axis;
    // The band is indexed like the axis. It is written into the file and used to measure how much
    // of it remains.
    std::vector<double> band; // the second spectrum
    std::vector<float> x;     // n x d
};

Scattered scattered(int n, int d, bool narrow)
{
    Scattered out{calibration(d), {}, {}};
    for (int i = 0; i < d; ++i)
        out.band.push_back(narrow ? std::exp(-std::pow((i - 30) / 2.0, 2)) : 0.5 + 0.5 * std::sin(i / 9.0));
    for (int r = 0; r < n; ++r) {
        const double b = 0.7 + 0.1 * r, a0 = 0.05 * r, a1 = 0.02 * (r % 3) - 0.02, a2 = 0.01 * std::sin(r);
        // The amount of band varies in sign between spectra. For example, r = 0 gives 0.3 and r =
        // 2 about −0.29.
        const double amount = 0.3 * std::cos(1.7 * r);
        for (int i = 0; i < d; ++i) {
            const double l = double(i) / (d - 1) * 2 - 1;
            const double ref = std::exp(-std::pow((i - 15) / 4.0, 2)) + 0.6 * std::exp(-std::pow((i - 45) / 6.0, 2));
            out.x.push_back(float(b * ref + a0 + a1 * l + a2 * l * l + amount * out.band[size_t(i)]));
        }
    }
    return out;
}

// The function writes a one-spectrum CSV and returns the path, or an empty string when the file
// cannot be opened, which callers check. The header line ends in CRLF and the values are followed
// by a blank line, so both line endings and trailing empty lines must be accepted.
QString spectraFile(const QString &path, const std::vector<double> &axis, const std::vector<double> &band,
                    const QString &role)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QStringList header, values;
    // Without a role the file has no role column, which exercises the default.
    if (!role.isEmpty()) {
        header << "role";
        values << role;
    }
    // The file's wavelengths in another order and beyond the spectra's:
    // the step takes the columns it needs.
    for (int i = int(axis.size()) - 1; i >= 0; --i) {
        // Wavelengths use 10 significant digits, enough to match the axis exactly. Values use 17,
        // so each double reads back unchanged.
        header << QString::number(axis[size_t(i)], 'g', 10);
        values << QString::number(band[size_t(i)], 'g', 17);
    }
    // 2000 lies beyond the 60-wavelength axis, which ends at 1118, so the step must skip columns
    // it does not need.
    header << "2000";
    values << "1";
    file.write((header.join(',') + "\r\n" + values.join(',') + "\n\n").toUtf8());
    return path;
}

// The per-wavelength mean of n spectra stored row by row.
std::vector<double> columnMeans(const std::vector<float> &x, int n, int d)
{
    std::vector<double> mean(size_t(d), 0.0);
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            mean[size_t(i)] += x[size_t(r * d + i)] / double(n);
    return mean;
}

} // namespace

void PreprocessingChainTest::emscModelsTheFileSpectra_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("narrow");
    QTest::newRow("an interferent, named") << "interferent" << false;
    // An empty role leaves out the role column altogether and must behave like "interferent".
    QTest::newRow("an interferent, by default") << QString() << false;
    // Only the constituent case uses the narrow band, whose variation the correction must keep.
    QTest::newRow("a constituent") << "constituent" << true;
}

// An interferent is taken off with the scatter, so every spectrum comes
// back as the training mean; a constituent is modelled but kept, so what
// remains beside the mean is that constituent alone. The fitted record
// holds the file's spectra: the model corrects without the file, and a
// changed file changes the chain's key.
void PreprocessingChainTest::emscModelsTheFileSpectra()
{
    QFETCH(QString, role);
    QFETCH(bool, narrow);
    const int n = 8, d = 60;
    const Scattered data = scattered(n, d, narrow);
    QTemporaryDir dir;
    const QString path = spectraFile(dir.filePath("band.csv"), data.axis, data.band, role);
    QVERIFY(!path.isEmpty());
    PreprocessingChain chain = PreprocessingChain::parse("emsc:2:" + path);
    // The key is taken before fitting. It extends the chain text with something taken from the
    // file, so equal text with different file contents gives different keys.
    const QString key = chain.key();
    QVERIFY(key.startsWith(chain.text()) && key != chain.text());
    const std::vector<float> out = fitAndApply(chain, data.x, n, d);
    const std::vector<double> mean = columnMeans(data.x, n, d);
    double worst = 0;
    for (int r = 0; r < n; ++r) {
        // What is left beside the mean, and its least-squares multiple of
        // the constituent.
        double along = 0, size = 0;
        for (int i = 0; i < d; ++i) {
            along += (out[size_t(r * d + i)] - mean[size_t(i)]) * data.band[size_t(i)];
            size += data.band[size_t(i)] * data.band[size_t(i)];
        }
        const double kept = narrow ? along / size : 0.0;
        // In the constituent case the even spectra must keep a multiple above 0.01. A coefficient
        // near zero would mean the constituent was taken off with the scatter.
        if (narrow && r % 2 == 0)
            QVERIFY2(std::abs(kept) > 0.01, qPrintable(QStringLiteral("spectrum %1 lost its constituent").arg(r)));
        for (int i = 0; i < d; ++i)
            worst = std::max(worst, std::abs(out[size_t(r * d + i)] - mean[size_t(i)] - kept * data.band[size_t(i)]));
    }
    QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));

    // The record is taken before the file is deleted. Applying it afterwards gives identical
    // output, so the file's spectra live in the record.
    const PreprocessingChain stored = PreprocessingChain::fromVariant(chain.toVariant());
    QVERIFY(QFile::remove(path));
    std::vector<float> again(out.size());
    stored.apply(data.x.data(), n, again.data());
    QVERIFY(again == out);
    // The file is rewritten at the same path with a band of ones. The unfitted chain's key reads
    // the file again and must change.
    spectraFile(path, data.axis, std::vector<double>(size_t(d), 1.0), role);
    QVERIFY(chain.key() != key);
}

void PreprocessingChainTest::emscFileRefusals_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    // The header is the role followed by the 25 fixture wavelengths, 1000 to 1048. ones is ",1"
    // repeated 25 times.
    QByteArray header = "role";
    for (int i = 0; i < D; ++i)
        header += "," + QByteArray::number(1000 + 2 * i);
    QByteArray ones;
    for (int i = 0; i < D; ++i)
        ones += ",1";
    // The file holds only 1000 and 1002, so 1004 is the first axis wavelength without a column.
    QTest::newRow("a wavelength missing") << QByteArray("1000,1002\n1,2\n") << "has no column for the wavelength 1004";
    QTest::newRow("an unknown role") << header + "\nwater" + ones + "\n" << "line 2: the role \"water\" is neither";
    // ones.mid(6) drops three ",1" pairs, so the line holds 1, 1, x and 22 ones: 25 values.
    // Counting the role as column 1, x is column 4.
    QTest::newRow("a value that is no number")
        << header + "\ninterferent" + ones + "\nconstituent,1,1,x" + ones.mid(6) + "\n"
        << "line 3, column 4: \"x\" is not a finite number";
    // The line has two values after the role, against 25 wavelengths in the header.
    QTest::newRow("a short line") << header + "\ninterferent,1,1\n" << "line 2: 2 values, the header has 25 wavelengths";
    QTest::newRow("a header of names") << QByteArray("name,1000\n") << "line 1: \"name\" is not a wavelength";
    QTest::newRow("no spectrum") << header + "\n" << "holds no spectrum";
    // With no content no file is written. The message need only contain the file name, which is
    // part of the path checked too.
    QTest::newRow("no file") << QByteArray() << "emsc.csv";
}

// The file is outside input: each fault is named with the file and line,
// when the chain is fitted (and when its key is taken, before any work).
void PreprocessingChainTest::emscFileRefusals()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath("emsc.csv");
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    PreprocessingChain chain = PreprocessingChain::parse("emsc:1:" + path);
    try {
        // Fitting reads the file. The refusal must carry the path as well as the message part, so
        // a maintainer knows which file is at fault.
        fitAndApply(chain, fixture(), N, D);
        QFAIL("no refusal");
    } catch (const std::invalid_argument &e) {
        QVERIFY2(QString(e.what()).contains(message) && QString(e.what()).contains(path), e.what());
    }
}

void PreprocessingChainTest::oscAgainstNumpy_data()
{
    QTest::addColumn<int>("index");
    // Each fixture case becomes one row, named after it and identified by its index.
    for (size_t i = 0; i < OscCases.size(); ++i)
        QTest::newRow(OscCases[i].name) << int(i);
}

// The spectra corrected and a fresh one, against numpy's singular value
// decomposition of the projected spectra; the same again from the record.
void PreprocessingChainTest::oscAgainstNumpy()
{
    QFETCH(int, index);
    const OscCase &c = OscCases[size_t(index)];
    // osc:RESPONSE:N names the response column, here "y", and the number of components to remove.
    PreprocessingChain chain = PreprocessingChain::parse(QStringLiteral("osc:y:%1").arg(c.components));
    chain.setInputAxis(calibration(c.d));
    QStringList asked;
    // fit's second argument is called with a column name and returns that column's responses.
    // asked records the calls, so the check below shows the column was asked for once, by its
    // name.
    chain.fit(
        [&](const std::function<void(const float *, quint64, quint64)> &block) {
            // In two blocks, as a dataset larger than memory comes.
            block(c.x.data(), quint64(c.n / 2), 0);
            // The second block starts (n / 2) × d floats in and covers the remaining n − n / 2
            // rows, beginning at row n / 2. For example, n = 7 is split into 3 rows from 0 and 4
            // rows from 3.
            block(c.x.data() + (c.n / 2) * c.d, quint64(c.n - c.n / 2), quint64(c.n / 2));
        },
        [&](const QString &column) {
            asked << column;
            return c.y;
        });
    QCOMPARE(asked, QStringList{"y"});
    std::vector<float> out(c.x.size()), fresh(static_cast<size_t>(c.d));
    chain.apply(c.x.data(), quint64(c.n), out.data());
    // The fresh spectrum is corrected only through the stored record, so the record must carry the
    // fitted OSC weights.
    const PreprocessingChain stored = PreprocessingChain::fromVariant(chain.toVariant());
    stored.apply(c.fresh.data(), 1, fresh.data());
    // One scale, from the corrected training values, sets the tolerance for both training and
    // fresh results.
    double scale = 0;
    for (double v : c.corrected)
        scale = std::max(scale, std::abs(v));
    for (size_t i = 0; i < out.size(); ++i)
        QVERIFY2(std::abs(out[i] - c.corrected[i]) <= 1e-5 * scale,
                 qPrintable(QStringLiteral("value %1: %2, numpy %3").arg(i).arg(out[i]).arg(c.corrected[i])));
    for (size_t i = 0; i < fresh.size(); ++i)
        QVERIFY2(std::abs(fresh[i] - c.freshCorrected[i]) <= 1e-5 * scale,
                 qPrintable(QStringLiteral("fresh %1: %2, numpy %3").arg(i).arg(fresh[i]).arg(c.freshCorrected[i])));
}

void PreprocessingChainTest::oscRefusals_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<bool>("responses");
    QTest::addColumn<double>("missing"); // the third response, or 0 to leave it
    QTest::addColumn<QString>("message");
    // A default Responses gives the step nothing to fit on.
    QTest::newRow("no responses") << "osc:y:1" << false << 0.0 << "is fitted on the responses of the training spectra";
    // The NaN replaces index 2, which the message counts from 1 as training spectrum 3. The snv
    // before it shows the check also holds when osc is not first.
    QTest::newRow("a missing response") << "snv,osc:y:1" << true << std::nan("") << "training spectrum 3 is not a number";
    // With six fixture spectra, six components are as many as there are spectra, and are refused.
    QTest::newRow("more components than spectra") << "osc:y:6" << true << 0.0 << "removes 6 components from 6 training";
    // The "flat" column returns 2.0 for every spectrum, so it has no spread.
    QTest::newRow("a response of no spread") << "osc:flat:1" << true << 0.0 << "\"flat\" does not vary";
}

void PreprocessingChainTest::oscRefusals()
{
    QFETCH(QString, chain);
    QFETCH(bool, responses);
    QFETCH(double, missing);
    QFETCH(QString, message);
    const std::vector<float> x = fixture();
    PreprocessingChain parsed = PreprocessingChain::parse(chain);
    parsed.setInputAxis(calibration());
    try {
        parsed.fit([&](const std::function<void(const float *, quint64, quint64)> &block) { block(x.data(), N, 0); },
                   responses ? PreprocessingChain::Responses([&](const QString &column) {
                       std::vector<double> y{1, 2, 3, 4, 5, 6};
                       if (column == "flat")
                           y.assign(N, 2.0);
                       // A value of 0 leaves the responses alone. NaN differs from 0, so the NaN
                       // row takes this branch.
                       if (missing != 0)
                           y[2] = missing;
                       return y;
                   })
                             : PreprocessingChain::Responses());
        QFAIL("no refusal");
    } catch (const std::invalid_argument &e) {
        QVERIFY2(QString(e.what()).contains(message), e.what());
    }
}

void PreprocessingChainTest::baselinesTakeOffACurvedBackground_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<double>("tolerance");
    // Found with these very spectra against scipy's sparse solution of the
    // published algorithms: ALS leaves 0.0093 of the tallest peak, arPLS
    // 0.0016; the tolerance is 2 % of the tallest peak (1.2).
    QTest::newRow("asymmetric least squares") << "als:1e5:0.01" << 0.024;
    QTest::newRow("arPLS") << "arpls:1e5" << 0.024;
}

// Three peaks on a broad background that bends differently in each of three
// spectra, as fluorescence does under Raman bands: what the baseline
// correction leaves is the peaks.
void PreprocessingChainTest::baselinesTakeOffACurvedBackground()
{
    QFETCH(QString, chain);
    QFETCH(double, tolerance);
    // Three spectra of 500 wavelengths, wide enough for a broad background to be told apart from
    // narrow peaks.
    const int n = 3, d = 500;
    std::vector<float> x;
    std::vector<double> peaks(static_cast<size_t>(d));
    // Peaks at indices 100, 250 and 380, with heights 1, 0.7 and 1.2 and widths 5, 8 and 4.
    for (int i = 0; i < d; ++i)
        peaks[size_t(i)] = std::exp(-0.5 * std::pow((i - 100) / 5.0, 2)) + 0.7 * std::exp(-0.5 * std::pow((i - 250) / 8.0, 2))
            + 1.2 * std::exp(-0.5 * std::pow((i - 380) / 4.0, 2));
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            x.push_back(float(peaks[size_t(i)] + 0.8 + 0.5 * std::exp(-0.5 * std::pow((i - 300) / 250.0, 2)) * (1 + 0.3 * r)
                              + 0.0005 * i));
    PreprocessingChain parsed = PreprocessingChain::parse(chain);
    const std::vector<float> out = fitAndApply(parsed, x, n, d);
    double worst = 0;
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            worst = std::max(worst, std::abs(out[size_t(r * d + i)] - peaks[size_t(i)]));
    QVERIFY2(worst < tolerance, qPrintable(QString::number(worst)));
}

// With p = 1/2 and one reweighting every weight is 1/2: the baseline is
// Whittaker's smoother z = (I + 2λ DᵀD)⁻¹ y, solved here densely.
void PreprocessingChainTest::baselineIsTheWhittakerSmoother()
{
    const int d = 40;
    const double lambda = 30;
    std::vector<float> x(static_cast<size_t>(d));
    for (int i = 0; i < d; ++i)
        x[size_t(i)] = float(std::sin(0.3 * i) + 0.01 * i * i);
    // The arguments are smoothness 30, asymmetry 0.5 and one reweighting, matching the dense
    // solution built below.
    PreprocessingChain chain = PreprocessingChain::parse("als:30:0.5:1");
    const std::vector<float> out = fitAndApply(chain, std::vector<float>(x.begin(), x.end()), 1, d);
    // A = I + 2λ DᵀD, D the (d − 2) x d second differences.
    std::vector<double> a(size_t(d * d), 0.0), z(static_cast<size_t>(d));
    for (int i = 0; i < d; ++i)
        a[size_t(i * d + i)] = 1;
    // Each row k of D has 1, −2, 1 at columns k, k+1 and k+2. Adding 2λ times the outer product of
    // that stencil assembles 2λ DᵀD term by term.
    for (int k = 0; k + 2 < d; ++k) {
        const int at[3] = {k, k + 1, k + 2};
        const double c[3] = {1, -2, 1};
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q)
                a[size_t(at[p] * d + at[q])] += 2 * lambda * c[p] * c[q];
    }
    // z starts as the right-hand side y. The elimination updates it alongside A, and the
    // back-substitution leaves the baseline in it.
    for (int i = 0; i < d; ++i)
        z[size_t(i)] = x[size_t(i)];
    // The matrix is eliminated row by row below each pivot, updating z the same way, which leaves
    // A upper triangular.
    for (int c = 0; c < d; ++c) { // Gauss, no pivoting needed (positive definite)
        for (int r = c + 1; r < d; ++r) {
            const double f = a[size_t(r * d + c)] / a[size_t(c * d + c)];
            for (int k = c; k < d; ++k)
                a[size_t(r * d + k)] -= f * a[size_t(c * d + k)];
            z[size_t(r)] -= f * z[size_t(c)];
        }
    }
    // Back-substitution runs from the last row up.
    for (int r = d - 1; r >= 0; --r) {
        for (int k = r + 1; k < d; ++k)
            z[size_t(r)] -= a[size_t(r * d + k)] * z[size_t(k)];
        z[size_t(r)] /= a[size_t(r * d + r)];
    }
    for (int i = 0; i < d; ++i)
        QVERIFY2(std::abs(out[size_t(i)] - (x[size_t(i)] - z[size_t(i)])) < 2e-6,
                 qPrintable(QStringLiteral("%1: %2 against %3").arg(i).arg(out[size_t(i)]).arg(x[size_t(i)] - z[size_t(i)])));
}

void PreprocessingChainTest::badSpectraAreNamed_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("reason");
    // Each step names the spectrum it cannot treat and gives its own reason for the zero spectrum.
    QTest::newRow("flat spectrum in snv") << "snv" << "snv: its standard deviation is zero";
    QTest::newRow("flat spectrum in msc") << "msc" << "msc: its slope against the reference is zero";
    QTest::newRow("zero area") << "normalize:area" << "normalize:area: its area is zero";
    QTest::newRow("all zero") << "normalize:max" << "normalize:max: all its values are zero";
}

void PreprocessingChainTest::badSpectraAreNamed()
{
    QFETCH(QString, chain);
    QFETCH(QString, reason);
    std::vector<float> x = fixture();
    // Row 3 is set to all zeros, which has no deviation, area, slope or nonzero maximum.
    for (int i = 0; i < D; ++i)
        x[size_t(3 * D + i)] = 0; // spectrum 3: nothing
    PreprocessingChain parsed = PreprocessingChain::parse(chain);
    try {
        fitAndApply(parsed, x, N, D);
        QFAIL("no failure");
    } catch (const PreprocessingChain::BadSpectrum &bad) {
        // row is counted from 0, matching the index set above.
        QCOMPARE(bad.row(), quint64(3));
        QCOMPARE(bad.reason(), reason);
    }
}

void PreprocessingChainTest::refusals_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown step") << "snv,smooth" << "\"smooth\" is not a preprocessing step this version knows";
    QTest::newRow("even window") << "sg:4:2:0" << "the window must be odd";
    QTest::newRow("order too high") << "sg:5:5:0" << "the order must be below the window";
    // Some refusals, such as this one, "keeps no wavelength", resampling beyond the spectra and
    // the OSC as wide as the spectra, depend on the axis. setInputAxis is called for them.
    QTest::newRow("window wider than the spectrum") << "sg:31:2:0" << "the window is wider than the 25 wavelengths";
    QTest::newRow("empty range") << "range:2000-3000" << "keeps no wavelength";
    QTest::newRow("bad range") << "range:abc" << "is not a range LO-HI";
    QTest::newRow("empty step") << "snv,,msc" << "has an empty step";
    QTest::newRow("resampling beyond the spectra") << "resample:990:1040:2" << "resampling does not extrapolate";
    QTest::newRow("resampling in steps of nothing") << "resample:1000:1040:0" << "in steps of STEP (above 0)";
    QTest::newRow("resampling another way") << "resample:1000:1040:2:quadratic" << "linear or cubic";
    QTest::newRow("a smoothness that is no number") << "als:abc:0.01" << "\"als:abc:0.01\": abc is not a smoothness";
    QTest::newRow("an asymmetry of more than 1") << "als:1e5:1.5" << "1.5 is not an asymmetry above 0 and below 1";
    // Without its asymmetry, "als" does not match any step form, so it is refused as an unknown
    // step.
    QTest::newRow("no asymmetry") << "als:1e5" << "\"als:1e5\" is not a preprocessing step";
    QTest::newRow("a stopping ratio of 2") << "arpls:1e5:2" << "2 is not a stopping ratio";
    QTest::newRow("an EMSC of order 9") << "emsc:9" << "9 is not a whole number from 0 to 6";
    QTest::newRow("an EMSC of no file") << "emsc:2:" << "the file of spectra is empty";
    QTest::newRow("an OSC of no size") << "osc:y" << "osc:RESPONSE:N names the response column";
    QTest::newRow("an OSC of no response") << "osc::2" << "osc:RESPONSE:N names the response column";
    QTest::newRow("an OSC of nothing") << "osc:y:0" << "0 is not a whole number from 1 to 50";
    QTest::newRow("an OSC as wide as the spectra") << "osc:y:25" << "removes 25 components from 25 wavelengths";
}

void PreprocessingChainTest::refusals()
{
    QFETCH(QString, chain);
    QFETCH(QString, message);
    try {
        // Parse or setInputAxis must throw. Reaching QFAIL means the chain was accepted.
        PreprocessingChain parsed = PreprocessingChain::parse(chain);
        parsed.setInputAxis(calibration());
        QFAIL("no refusal");
    } catch (const std::invalid_argument &e) {
        QVERIFY2(QString(e.what()).contains(message), e.what());
    }
    // A stored chain with a step of a later version is refused, not skipped.
    QVariantMap record = PreprocessingChain::parse("snv").toVariant();
    record.insert("chain", "snv,wavelet:4");
    QVERIFY_EXCEPTION_THROWN(PreprocessingChain::fromVariant(record), std::invalid_argument);
}

void PreprocessingChainTest::zeroDeviationIsLeftUnscaled()
{
    std::vector<float> x = fixture();
    for (int r = 0; r < N; ++r)
        x[size_t(r * D + 7)] = 2.5f; // the same at one wavelength
    PreprocessingChain chain = PreprocessingChain::parse("autoscale");
    const std::vector<float> out = fitAndApply(chain, x, N, D);
    // unscaled counts the wavelengths left undivided, here the single constant one. Adding 1.0f
    // and comparing with 1.0f checks that the centred value is below float resolution around 1, so
    // it is essentially zero.
    QCOMPARE(chain.unscaled(), 1);
    // Centred, and not divided by a deviation of zero.
    QCOMPARE(out[size_t(2 * D + 7)] + 1.0f, 1.0f);
}

void PreprocessingChainTest::recordsWithoutMeansScaleOnly_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("autoscale") << "autoscale";
    QTest::newRow("pareto") << "pareto";
}

// A model written before autoscale and pareto centred keeps giving the
// results it gave: its record has no means, and it only divides.
void PreprocessingChainTest::recordsWithoutMeansScaleOnly()
{
    QFETCH(QString, step);
    const std::vector<float> x = fixture();
    PreprocessingChain fitted = PreprocessingChain::parse(step);
    fitAndApply(fitted, x, N, D);
    // The record's "means" is removed from the first step, keeping its deviations. This makes a
    // record that holds deviations only.
    QVariantMap record = fitted.toVariant();
    QVariantList steps = record.value("steps").toList();
    QVariantMap entry = steps.at(0).toMap();
    QVERIFY(entry.contains("means"));
    const QVariantList deviations = entry.value("deviations").toList();
    entry.remove("means");
    steps[0] = entry;
    record.insert("steps", steps);

    const PreprocessingChain old = PreprocessingChain::fromVariant(record);
    std::vector<float> out(x.size());
    old.apply(x.data(), N, out.data());
    for (int r = 0; r < N; ++r) {
        for (int i = 0; i < D; ++i) {
            // The recorded deviation of pareto is the square root already.
            const double deviation = deviations.at(i).toDouble();
            // The expected value is computed in double and rounded to float once. QCOMPARE on
            // floats then allows for rounding in the step.
            const float expected = float(double(x[size_t(r * D + i)]) / deviation);
            QCOMPARE(out[size_t(r * D + i)], expected);
        }
    }
}

void PreprocessingChainTest::singlePrecisionAxesAreEven_data()
{
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("step");
    QTest::addColumn<bool>("even");
    QTest::newRow("wavenumbers 4000 + 3.857 i") << 4000.0 << 3.857 << true;
    // This axis starts at 4000 + 26 × 3.857 = 4100.282 and steps down to 4000.
    QTest::newRow("wavenumbers 4100.28 - 3.857 i") << 4000.0 + 26 * 3.857 << -3.857 << true;
    QTest::newRow("wavelengths 400 + 0.964 i") << 400.0 << 0.964 << true;
    QTest::newRow("wavelengths 425.064 - 0.964 i") << 400.0 + 26 * 0.964 << -0.964 << true;
    // From index 13 on, 0.1 is added, so exactly one step is 1.1 among steps of 1.
    QTest::newRow("one step of 1.1 among steps of 1") << 1000.0 << 1.0 << false;
}

// An axis written at a fixed step and stored as floats passes Savitzky-Golay's
// check for even spacing, ascending or descending; a truly uneven one does not.
void PreprocessingChainTest::singlePrecisionAxesAreEven()
{
    QFETCH(double, first);
    QFETCH(double, step);
    QFETCH(bool, even);
    std::vector<double> axis;
    for (int i = 0; i < 27; ++i)
        axis.push_back(double(float(first + step * i + (!even && i >= 13 ? 0.1 : 0.0))));
    PreprocessingChain chain = PreprocessingChain::parse("sg:5:2:0");
    if (even) {
        chain.setInputAxis(axis);
        // sg keeps every wavelength, so the output axis stays at 27.
        QCOMPARE(chain.outputAxis().size(), size_t(27));
    } else {
        try {
            chain.setInputAxis(axis);
            QFAIL("an uneven axis was taken");
        } catch (const std::invalid_argument &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("needs evenly spaced wavelengths"), e.what());
        }
    }
}

void PreprocessingChainTest::tamperedRecordsAreRefused_data()
{
    // A record of "msc,autoscale" with one member changed: step (0 the
    // chain itself, else the step's index + 1), member, value (invalid:
    // removed), and a part of the message.
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("message");
    QVariantList deviations, reference;
    for (int i = 0; i < D; ++i) {
        deviations << 1.0;
        reference << double(i);
    }
    // The function replaces one entry of a copy of the list and returns it as a QVariant.
    auto with = [](QVariantList list, int at, const QVariant &value) {
        list[at] = value;
        return QVariant(list);
    };
    // Positions in the messages count from 1, so index 3 is position 4.
    QTest::newRow("nan as text") << 2 << "deviations" << with(deviations, 3, "nan") << "\"nan\" at position 4";
    QTest::newRow("inf as text") << 2 << "deviations" << with(deviations, 3, "inf") << "\"inf\" at position 4";
    QTest::newRow("a zero deviation") << 2 << "deviations" << with(deviations, 5, 0.0) << "hold 0 at position 6";
    QTest::newRow("a negative deviation") << 2 << "deviations" << with(deviations, 5, -2.0) << "hold -2 at position 6";
    // 1e-320 is below the smallest normal double. It is a subnormal, not a zero, and still
    // refused.
    QTest::newRow("a subnormal deviation") << 2 << "deviations" << with(deviations, 5, 1e-320) << "at position 6";
    // Dropping the first deviation leaves 24 values for a step over 25 wavelengths.
    QTest::newRow("deviations of another length") << 2 << "deviations" << QVariant(deviations.mid(1))
                                                  << "has 24 values, the step works on 25 wavelengths";
    // Step 1 is msc, whose record holds the reference spectrum. The NaN is at index 2, position 3.
    QTest::newRow("a NaN reference") << 1 << "reference" << with(reference, 2, std::nan(""))
                                     << "\"reference\" holds \"nan\" at position 3";
    QVariantList flat;
    for (int i = 0; i < D; ++i)
        flat << 1.0;
    // A reference of 25 ones is refused as flat.
    QTest::newRow("a flat reference") << 1 << "reference" << QVariant(flat) << "is flat";
    QTest::newRow("means as text") << 2 << "means" << with(deviations, 0, "x") << "\"means\" holds \"x\"";
    // The chain text names snv while the first step's record is msc's, so the two disagree.
    QTest::newRow("a chain that disagrees") << 0 << "chain" << QVariant("snv,autoscale") << "its record says \"msc\"";
    // An invalid QVariant removes the member rather than setting it.
    QTest::newRow("no steps") << 0 << "steps" << QVariant() << "member \"steps\" is missing";
    QTest::newRow("a chain that is no text") << 0 << "chain" << QVariant(5) << "member \"chain\" is not text";
    // input_wavelengths given as text instead of a list is refused.
    QTest::newRow("wavelengths as text") << 0 << "input_wavelengths" << QVariant("1000-1048")
                                         << "member \"input_wavelengths\" is missing or is not a list";
}

// A model from elsewhere is input like any other: every fitted value is
// checked, and a damaged one named, before any spectrum is treated with it.
void PreprocessingChainTest::tamperedRecordsAreRefused()
{
    QFETCH(int, step);
    QFETCH(QString, member);
    QFETCH(QVariant, value);
    QFETCH(QString, message);
    PreprocessingChain chain = PreprocessingChain::parse("msc,autoscale");
    fitAndApply(chain, fixture(), N, D);
    QVariantMap record = chain.toVariant();
    // The untouched record reads without throwing, so the refusal below comes from the single
    // change.
    PreprocessingChain::fromVariant(record); // whole, it reads
    if (step == 0) {
        if (value.isValid())
            record.insert(member, value);
        else
            record.remove(member);
    } else {
        // The step's record is copied out, changed and written back, because QVariant lists and
        // maps hold values, not references.
        QVariantList steps = record.value("steps").toList();
        QVariantMap entry = steps.at(step - 1).toMap();
        entry.insert(member, value);
        steps[step - 1] = entry;
        record.insert("steps", steps);
    }
    try {
        // Only DamagedRecord is caught. Any other exception escapes and fails the row.
        PreprocessingChain::fromVariant(record);
        QFAIL("a damaged record was taken");
    } catch (const PreprocessingChain::DamagedRecord &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
    }
}

QTEST_GUILESS_MAIN(PreprocessingChainTest)
#include "preprocessingchaintest.moc"
