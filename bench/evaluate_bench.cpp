// The evaluation set: 60 labelled documents (invoices, contracts, receipts, tax, medical, work and travel; text,
// PDF and .xlsx; English, German and Chinese) filed through `zenfold-cli serve` into a temporary library, three
// times: by the keyword rules alone, by the model, and by the model with a description of every category. Prints
// the share filed into the right category, per category and overall, and how many files the model itself decided
// (the rest went to the rules because its answer was unusable).
//
// Usage (bench/evaluate builds it and makes the tiny model when no model is named):
//   evaluate_bench --cli ZENFOLD_CLI --llama-server LLAMA_SERVER --model MODEL.gguf
//   evaluate_bench --cli ZENFOLD_CLI --server URL --server-model NAME   (the key, if any, in ZENFOLD_API_KEY)
//   options: --workbooks MAKE_WORKBOOKS_JS (the .xlsx maker; default: the one of this checkout)
//            --only rules|model|hints (one run)   --timeout SECONDS (per file, default 120)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "config/config.hpp"
#include "pdf_maker.hpp"
#include "pipeline_support.hpp"
#include "serve_process.hpp"

namespace fs = std::filesystem;
using zenfold::testing::ServeProcess;
using zenfold::testing::TempHome;

namespace {

// Given to the host as its categories in each run, and the basis of the chance figure at the end.
// "Other" is a choice the filing may make, but no template belongs to it, so a document filed
// there counts as wrong.
const std::vector<std::string> kCategories = {"Invoices", "Contracts", "Receipts", "Tax",
                                              "Medical",  "Work",      "Travel",   "Other"};

// What each category is for, as a user would put it in Settings → Categories.
const std::map<std::string, std::string> kHints = {
    {"Invoices", "bills from suppliers and services asking me to pay an amount by a due date"},
    {"Contracts", "signed agreements: rental, employment, service and insurance contracts"},
    {"Receipts", "shop receipts and card slips for things already paid, not supplier invoices"},
    {"Tax", "tax returns, tax assessments and statements for the tax office"},
    {"Medical", "doctor's letters, lab results, prescriptions and health insurance papers"},
    {"Work", "my job: payslips, meeting notes, reports and project plans"},
    {"Travel", "tickets, boarding passes, hotel bookings and itineraries"},
    {"Other", "anything that fits none of the above"},
};

// One document form, filled in by make_documents. The position in its category's list stands for
// the language: 0 is English, 1 German, 2 Chinese, in step with the languages list there.
struct Template
{
    std::string stem; // file name without extension; {n} is the document's number
    std::string title;
    std::vector<std::string> lines;
};

// One template per category and language (English, German, Chinese). Some names say what the file is, others
// ("scan_{n}") do not, as in a real downloads folder.
const std::map<std::string, std::vector<Template>> kTemplates = {
    {"Invoices",
     {{"invoice_{n}",
       "INVOICE No. 2024-{n}",
       {"Northwind Supplies Ltd, 12 Harbour Road, Leeds", "Consulting services, March: 12 hours at 85.00 GBP",
        "Total due: 1,020.00 GBP. Payment due within 14 days to account GB29 NWBK 6016 1331 9268 19."}},
      {"scan_{n}",
       "Rechnung Nr. R-{n}",
       {"Elektro Maier GmbH, Hauptstraße 4, 80331 München",
        "Leistung: Austausch Sicherungskasten, Material und Arbeitszeit",
        "Rechnungsbetrag: 864,20 EUR inkl. 19 % MwSt. Zahlbar bis zum 30.04. ohne Abzug."}},
      {"fapiao_{n}",
       "增值税普通发票 No. {n}",
       {"销售方：上海明达办公用品有限公司", "货物名称：打印纸、墨盒，数量 20，金额 1,360.00 元",
        "价税合计：人民币壹仟伍佰叁拾陆元整，请于三十日内付款。"}}}},
    {"Contracts",
     {{"tenancy_{n}",
       "TENANCY AGREEMENT",
       {"This agreement is made between Mr J. Carter (landlord) and Ms A. Lovelace (tenant).",
        "The tenant shall pay a monthly rent of 950 GBP. The term is twelve months from 1 May.",
        "Either party may terminate with two months' written notice. Signed by both parties."}},
      {"Arbeitsvertrag_{n}",
       "Arbeitsvertrag",
       {"Zwischen der Firma Brandt & Söhne KG (Arbeitgeber) und Frau Petra Lang (Arbeitnehmerin)",
        "wird folgender Vertrag geschlossen: Beginn des Arbeitsverhältnisses am 1. Juli, Probezeit sechs Monate.",
        "Die Kündigungsfrist beträgt vier Wochen zum Monatsende. Unterschrift beider Parteien."}},
      {"hetong_{n}",
       "房屋租赁合同",
       {"出租方（甲方）：王建国；承租方（乙方）：李明", "租赁期限自2024年3月1日起至2025年2月28日止，月租金3,500元。",
        "双方应遵守本合同条款，任何一方违约应承担违约责任。双方签字后生效。"}}}},
    {"Receipts",
     {{"IMG_{n}",
       "GREENLEAF MARKET - Thank you for shopping",
       {"Milk 1.20  Bread 2.10  Apples 3.45  Coffee 5.99", "TOTAL 12.74 GBP  VISA **** 4821  APPROVED",
        "Till 3  Cashier Sam  Keep this receipt for returns within 30 days"}},
      {"Kassenbon_{n}",
       "EDEKA Markt Schulz - Kassenbon",
       {"Brötchen 1,80  Käse 3,49  Tomaten 2,29  Pfand 0,25", "SUMME EUR 7,83  Girocard bezahlt",
        "Vielen Dank für Ihren Einkauf! Bon-Nr. {n}"}},
      {"xiaopiao_{n}",
       "便利店购物小票",
       {"矿泉水 2.00  面包 6.50  牛奶 5.80", "合计：14.30元  支付方式：微信支付",
        "谢谢惠顾，欢迎再次光临！单号 {n}"}}}},
    {"Tax",
     {{"tax_return_{n}",
       "Self Assessment Tax Return 2023-24",
       {"HM Revenue & Customs, Unique Taxpayer Reference 12345 {n}",
        "Total income 48,200 GBP; tax already paid 7,950 GBP",
        "Balancing payment due by 31 January. Submit your return online."}},
      {"Steuerbescheid_{n}",
       "Einkommensteuerbescheid für 2023",
       {"Finanzamt Köln-Mitte, Steuernummer 214/5678/{n}",
        "Festgesetzte Einkommensteuer: 6.412,00 EUR; Solidaritätszuschlag: 0,00 EUR",
        "Erstattungsbetrag: 318,00 EUR. Gegen diesen Bescheid ist der Einspruch zulässig."}},
      {"geshui_{n}",
       "个人所得税年度汇算清缴申报表",
       {"纳税人识别号：91310000{n}", "年度收入额：186,000元；已预缴税额：9,420元",
        "应补（退）税额：-1,150元。请于6月30日前完成申报。"}}}},
    {"Medical",
     {{"letter_{n}",
       "Discharge Summary - St Mary's Hospital",
       {"Patient: Ada Byron, born 10/12/1985. Admitted with acute appendicitis.",
        "Laparoscopic appendectomy performed; recovery uneventful.",
        "Prescription: ibuprofen 400 mg three times daily for five days. Follow-up with GP in two weeks."}},
      {"Befund_{n}",
       "Laborbefund",
       {"Praxis Dr. med. Keller, Innere Medizin", "Hämoglobin 13,9 g/dl; Leukozyten 6,2 /nl; CRP 2 mg/l",
        "Beurteilung: unauffälliger Befund. Kontrolle in zwölf Monaten empfohlen."}},
      {"tijian_{n}",
       "体检报告",
       {"姓名：张伟  性别：男  年龄：42", "血压 128/82 mmHg，血糖 5.4 mmol/L，胆固醇略高",
        "医生建议：低脂饮食，适量运动，半年后复查。"}}}},
    {"Work",
     {{"minutes_{n}",
       "Project Phoenix - Weekly Meeting Minutes",
       {"Attendees: product, engineering, design. Sprint 14 review.",
        "Decisions: release 2.3 moves to next Tuesday; QA to add regression tests.",
        "Action items: Priya drafts the roadmap, Tom updates the budget spreadsheet."}},
      {"Gehaltsabrechnung_{n}",
       "Entgeltabrechnung Juni",
       {"Arbeitgeber: Brandt & Söhne KG, Personalnummer {n}",
        "Bruttogehalt 4.250,00 EUR; Lohnsteuer 612,33 EUR; Sozialversicherung 870,12 EUR",
        "Auszahlungsbetrag 2.767,55 EUR"}},
      {"zhoubao_{n}",
       "项目周报",
       {"本周完成：用户登录模块开发与测试", "下周计划：完成支付接口对接，准备版本评审会议",
        "风险：测试环境资源不足，需要协调运维部门。"}}}},
    {"Travel",
     {{"booking_{n}",
       "Boarding Pass - Flight BA 2490",
       {"London Gatwick (LGW) to Lisbon (LIS), departs 07:25, gate closes 06:55",
        "Passenger: MS ADA BYRON, seat 14C, booking reference QX7{n}",
        "Hotel confirmation: Casa do Rio, 3 nights, check-in 15:00."}},
      {"Buchung_{n}",
       "Ihre Reisebestätigung - Deutsche Bahn",
       {"ICE 577 Hamburg Hbf – München Hbf, Abfahrt 08:01, Wagen 7, Platz 45",
        "Auftragsnummer {n}, Fahrgast: Petra Lang", "Hotel Am Dom, zwei Nächte, Frühstück inklusive."}},
      {"xingcheng_{n}",
       "电子客票行程单",
       {"航班号：MU5101 上海虹桥—北京首都，起飞时间 09:00", "旅客姓名：李明  座位号：32A  订单号 {n}",
        "酒店预订：北京王府井酒店，入住两晚。"}}}},
};

// The expected answer for one generated document. The file name is the key by which main finds the
// document in a run's result; the other three fields select the rows of the table it counts in.
struct Document
{
    std::string file;
    std::string category;
    std::string language;
    std::string kind;
};

// Fills in every "{n}" and leaves text without one as it is: "scan_{n}" with 1037 becomes
// "scan_1037". Searching from the start again after each replacement ends, because the digits put
// in can't form a new "{n}".
std::string with_number(std::string text, int number)
{
    for (std::size_t at; (at = text.find("{n}")) != std::string::npos;) {
        text.replace(at, 3, std::to_string(number));
    }
    return text;
}

// The 60 documents in `folder`; spreadsheets through the fixtures' SheetJS maker.
std::vector<Document> make_documents(const fs::path& folder, const fs::path& workbook_maker)
{
    // The index into this list also picks the template in kTemplates, so its order must stay that
    // of the templates.
    const std::vector<std::string> languages = {"en", "de", "zh"};
    // The seven categories that have templates. A name added here needs an entry in kTemplates
    // with one template per language, or the lookup in the loop below fails.
    const std::vector<std::string> order = {"Invoices", "Contracts", "Receipts", "Tax", "Medical", "Work", "Travel"};
    std::vector<Document> documents;
    nlohmann::json sheets = nlohmann::json::array();
    fs::create_directories(folder);
    for (int i = 0; i < 60; ++i) {
        // The category changes with each document and the language after each round of seven.
        // Document 10 is 10 % 7 = 3, Tax, and 10 / 7 = 1, German. Sixty documents give the first
        // four categories nine each and the last three eight each, with 21 English, 21 German and
        // 18 Chinese.
        const std::string& category = order[static_cast<std::size_t>(i) % order.size()];
        const std::size_t language = (static_cast<std::size_t>(i) / order.size()) % languages.size();
        // Kinds rotate by three while categories rotate by seven, so a category meets different
        // kinds from round to round. Document 10 has 10 % 3 = 1 and is a PDF.
        std::string kind = i % 3 == 0 ? "txt" : i % 3 == 1 ? "pdf" : "xlsx";
        // This machine's fonts have no Chinese glyphs for the PDF maker: Chinese documents are text and workbooks.
        if (kind == "pdf" && languages[language] == "zh") {
            // This moves five of the twenty PDFs, which leaves 25 text files, 15 PDFs and 20
            // workbooks. The kind is settled before the file name and the Document are made, so
            // both show the kind really written.
            kind = "txt";
        }
        const Template& form = kTemplates.at(category)[language];
        // Runs from 1000 to 3183 in steps of 37, so it is different for each document and file
        // names can't collide. Document 10 gets 1370 and becomes "Steuerbescheid_1370.pdf".
        const int number = 1000 + i * 37;
        const std::string file = with_number(form.stem, number) + "." + kind;
        // The title is the first line of the content, whatever the kind, so all three kinds carry
        // the same text for the same template.
        std::vector<std::string> lines = {with_number(form.title, number)};
        for (const auto& line : form.lines) {
            lines.push_back(with_number(line, number));
        }
        if (kind == "txt") {
            std::string text;
            for (const auto& line : lines) {
                text += line + "\n";
            }
            zenfold::test::write_file(folder / file, text);
        } else if (kind == "pdf") {
            // The outer braces make a list of pages with a single page in it.
            zenfold::test::make_pdf(folder / file, {lines});
        } else {
            // Workbooks are only collected here, one row per line of text; they are written
            // together after the loop, by one run of the maker.
            nlohmann::json rows = nlohmann::json::array();
            for (const auto& line : lines) {
                rows.push_back({line});
            }
            sheets.push_back({{"file", file}, {"rows", rows}});
        }
        documents.push_back({file, category, languages[language], kind});
    }
    // Lies beside the document folder, not in it, so the folder holds documents alone.
    const fs::path list = folder.parent_path() / "sheets.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the maker reads it. A named stream would have to be closed first.
    std::ofstream(list) << sheets.dump();
    const std::string command =
        "node '" + workbook_maker.string() + "' --sheets '" + list.string() + "' '" + folder.string() + "'";
    // A missing node also ends here, since the shell then returns a status other than zero. Going
    // on would leave a third of the documents without a file.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("the workbook maker failed: " + command);
    }
    return documents;
}

// The command line as read by parse. An empty path or string means the option was not given, and
// file_all and main test for that.
struct Options
{
    fs::path cli;
    fs::path llama_server;
    fs::path model;
    // When set, it takes precedence over llama_server and model: file_all then links neither of
    // them and starts no built-in engine.
    std::string server;
    std::string server_model;
    // The default path is a macro that the build must define.
    fs::path workbooks = ZENFOLD_WORKBOOK_MAKER;
    std::string only;
    // Seconds per file, but spent as one budget for the whole set: file_all multiplies it by the
    // number of documents.
    int timeout = 120;
};

// Where one run filed each document (by file name): its category, and whether the model decided.
struct Filed
{
    std::string category;
    bool by_model = false;
};

// Files the whole set once and returns where each document went, by file name. Each call has a
// temporary home and a host process of its own, so no run sees the configuration or filings of
// another. The order matters: programs and model in place, host started, configuration saved,
// engine up, watcher on, and only then the files. Throws when a step of the set-up fails; files
// not filed in time are merely absent from the result.
std::map<std::string, Filed> file_all(const Options& options, const std::vector<Document>& documents,
                                      const fs::path& source, bool use_model, bool hints)
{
    // Without a model the built-in engine is never started: every file goes to the rules.
    TempHome home;
    // The host runs from a copy inside the temporary home, with its companion programs beside it.
    // The reader is taken from the folder of the given zenfold-cli, so it must have been built
    // there; copy_file throws if it is missing.
    const fs::path bin = home.home() / "bin";
    fs::create_directories(bin);
    fs::copy_file(options.cli, bin / "zenfold-cli");
    fs::copy_file(options.cli.parent_path() / "zenfold-reader", bin / "zenfold-reader");
    if (use_model && options.server.empty()) {
        // Links spare copying a model file for each run. The targets are made absolute because a
        // relative one would be looked up from the folder of the link, not from the folder the
        // benchmark was started in.
        fs::create_symlink(fs::absolute(options.llama_server), bin / "llama-server");
        fs::create_directories(home.app_data() / "models");
        // The link has the fixed name from the model header, whatever the given file is called, so
        // a model of any name can be measured.
        fs::create_symlink(fs::absolute(options.model), home.app_data() / "models" / zenfold::ai::kModelFileName);
    }
    ServeProcess host(bin / "zenfold-cli", home.home(), {});
    auto config = zenfold::testing::library_config(home, kCategories);
    // A model server needs only these two settings. A run by the rules leaves them alone even when
    // --server is given.
    if (use_model && !options.server.empty()) {
        config.inference_url = options.server;
        config.inference_model = options.server_model;
    }
    // The only difference between the "model" and the "hints" run, so the gap between their
    // columns is the effect of the descriptions.
    if (hints) {
        config.category_hints = kHints;
    }
    // The configuration travels as JSON text inside a string, not as a nested object. A reply
    // without "ok" is taken as a failure, here and for move_files.
    if (!host.call("save_config", {{"config", zenfold::config::to_json_text(config)}}).contains("ok")) {
        throw std::runtime_error("save_config failed");
    }
    if (use_model && options.server.empty()) {
        host.call("start_llama_server");
        // The reply to the call is not looked at; the log line is the sign that the engine is up.
        // The 120 seconds for loading the model are separate from --timeout, and the clock for
        // filing starts later, so loading doesn't count in the time reported.
        if (!host.wait_for_log("Llama server started on port ", 1, std::chrono::seconds(120))) {
            throw std::runtime_error("the built-in engine did not start:\n" + host.log());
        }
    }
    host.call("start_file_watcher");
    fs::create_directories(home.home() / "drops");
    std::vector<std::string> sources;
    for (const auto& document : documents) {
        // move_files takes its sources away, so each run moves fresh copies and the originals stay
        // for the next run.
        fs::copy_file(source / document.file, home.home() / "drops" / document.file,
                      fs::copy_options::overwrite_existing);
        sources.push_back((home.home() / "drops" / document.file).string());
    }
    auto moved = host.call("move_files", {{"sources", sources}, {"destinationDir", home.intake().string()}});
    if (!moved.contains("ok")) {
        throw std::runtime_error("move_files failed: " + moved.dump());
    }
    // Waits by asking for the journal every second: each call also reads the events the host has written
    // meanwhile, so its output never fills up and stops it.
    const auto started = std::chrono::steady_clock::now();
    // With the defaults 120 s times 60 documents, 7,200 s in all. A slow document may use time
    // that others left over.
    const auto deadline = started + std::chrono::seconds(options.timeout) * documents.size();
    nlohmann::json listed;
    for (;;) {
        // The limit must stay above the number of documents, or the count below could never reach
        // it and the loop would run until the deadline.
        listed = host.call("list_filings", {{"limit", "1000"}, {"offset", "0"}});
        // Checked before sleeping, so the last listing is the one used below, whether complete or
        // cut short by the deadline.
        if ((listed.contains("ok") && listed["ok"].size() >= documents.size()) ||
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // If the last reply was an object without "ok", this indexing adds a null there: it has size 0
    // and the loop below passes over it, so the run counts as nothing filed.
    std::cerr << "evaluate: " << listed["ok"].size() << " files in " << std::fixed << std::setprecision(1) << seconds
              << " s\n";
    std::map<std::string, Filed> filed;
    for (const auto& record : listed["ok"]) {
        // Keyed by the bare file name, since the folder depends on where the file was put. A file
        // recorded under a changed name is not found by main and counts as wrong. Two records with
        // the same name leave one entry, the later in the listing.
        filed[fs::path(record["path"].get<std::string>()).filename().string()] =
            Filed{record["category"].get<std::string>(), record["decided_by"] == "model"};
    }
    host.finish();
    // Only a notice: main counts an absent document in the total and not among the right ones, so
    // a run that ran out of time still gives a figure.
    if (filed.size() < documents.size()) {
        std::cerr << "evaluate: only " << filed.size() << " of " << documents.size()
                  << " files were filed; the others count as wrong\n";
    }
    return filed;
}

// The counts behind one cell of the table: one row's documents in one run.
struct Tally
{
    int total = 0;
    int right = 0;
    int by_model = 0;
};

// Formats one cell: 7 right of 9 gives "  7/9    77.8%". With counts of up to three digits it is
// 14 characters, which fits the 17-wide columns in main. The dash avoids dividing by zero for a
// row that selects nothing.
std::string share(const Tally& tally)
{
    if (tally.total == 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%3d/%-3d %5.1f%%", tally.right, tally.total, 100.0 * tally.right / tally.total);
    return text;
}

// Reads options as pairs of key and value; a repeated option keeps its last value. Throws on an
// unknown key, on a timeout that is not a number and on a missing requirement, and main turns each
// into a message and exit code 1.
Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--cli") {
            options.cli = value;
        } else if (key == "--llama-server") {
            options.llama_server = value;
        } else if (key == "--model") {
            options.model = value;
        } else if (key == "--server") {
            options.server = value;
        } else if (key == "--server-model") {
            options.server_model = value;
        } else if (key == "--workbooks") {
            options.workbooks = value;
        } else if (key == "--only") {
            options.only = value;
        } else if (key == "--timeout") {
            options.timeout = std::stoi(value);
        } else {
            throw std::runtime_error("unknown option " + key);
        }
    }
    // Needs the host program and one source of a model: a server, or both the llama-server program
    // and a model file. This holds for --only rules too, although that run uses neither.
    if (options.cli.empty() || (options.server.empty() && (options.llama_server.empty() || options.model.empty()))) {
        throw std::runtime_error("usage: evaluate_bench --cli ZENFOLD_CLI (--llama-server PATH --model MODEL.gguf | "
                                 "--server URL --server-model NAME) [--only rules|model|hints]");
    }
    return options;
}

} // namespace

// Makes the documents once, files them in each chosen run, then prints one column per run.
// Progress and errors go to standard error, so standard output holds the report alone. The exit
// code tells whether the measurement worked, not how good the shares are.
int main(int argc, char** argv)
try {
    const Options options = parse(argc, argv);
    // Holds the originals for all runs, so it must live until the last file_all has returned.
    TempHome sources;
    const fs::path folder = sources.root() / "documents";
    const std::vector<Document> documents = make_documents(folder, options.workbooks);

    // One column of the table. The name is what --only is compared with and the key into the
    // titles below, so a new run needs a title as well.
    struct Run
    {
        std::string name;
        bool model;
        bool hints;
    };
    std::vector<Run> runs;
    for (const Run& run : {Run{"rules", false, false}, Run{"model", true, false}, Run{"hints", true, true}}) {
        if (options.only.empty() || options.only == run.name) {
            runs.push_back(run);
        }
    }
    // Parallel to runs: results[i] is the outcome of runs[i]. The columns and the line of model
    // decisions depend on this order.
    std::vector<std::map<std::string, Filed>> results;
    for (const Run& run : runs) {
        std::cerr << "evaluate: filing by " << run.name << "\n";
        results.push_back(file_all(options, documents, folder, run.model, run.hints));
    }

    // Rows: each category, each language, each kind, then all.
    std::vector<std::pair<std::string, std::function<bool(const Document&)>>> rows;
    for (const auto& category : kCategories) {
        // No document is labelled "Other", so its row would show only dashes.
        if (category != "Other") {
            rows.emplace_back(category, [category](const Document& d) { return d.category == category; });
        }
    }
    for (const std::string language : {"en", "de", "zh"}) {
        // The label is captured by value because the loop variable is gone when the table is
        // printed. The same holds for the kinds below.
        rows.emplace_back("lang " + language, [language](const Document& d) { return d.language == language; });
    }
    for (const std::string kind : {"txt", "pdf", "xlsx"}) {
        rows.emplace_back("kind " + kind, [kind](const Document& d) { return d.kind == kind; });
    }
    rows.emplace_back("overall", [](const Document&) { return true; });

    std::cout << "Filed into the right category (" << documents.size() << " documents; "
              << (options.server.empty() ? "model " + options.model.filename().string()
                                         : "model server " + options.server + ", " + options.server_model)
              << ")\n\n";
    // std::left stays in force for the whole table, while setw applies to the next item only and
    // is repeated for each cell.
    std::cout << std::left << std::setw(12) << "";
    const std::map<std::string, std::string> titles = {
        {"rules", "rules alone"}, {"model", "model"}, {"hints", "model + hints"}};
    for (const Run& run : runs) {
        std::cout << std::setw(17) << titles.at(run.name);
    }
    std::cout << "\n";
    // Each document counts in four rows: its category, its language, its kind and overall. The
    // shares are therefore different cuts of one set, and only rows of the same sort add up to the
    // overall count.
    for (const auto& [label, selects] : rows) {
        std::cout << std::setw(12) << label;
        for (const auto& filed : results) {
            Tally tally;
            for (const auto& document : documents) {
                if (!selects(document)) {
                    continue;
                }
                // Counted before the lookup, so a document the run didn't file lowers the share.
                ++tally.total;
                auto it = filed.find(document.file);
                if (it != filed.end()) {
                    tally.right += it->second.category == document.category ? 1 : 0;
                    tally.by_model += it->second.by_model ? 1 : 0;
                }
            }
            std::cout << std::setw(17) << share(tally);
        }
        std::cout << "\n";
    }
    std::cout << "\nDecided by the model itself (the rest went to the rules):";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        int by_model = 0;
        // Counts over what was filed, but is printed against all documents, so an unfiled document
        // counts as not decided by the model.
        for (const auto& [file, filed] : results[i]) {
            by_model += filed.by_model ? 1 : 0;
        }
        std::cout << " " << titles.at(runs[i].name) << " " << by_model << "/" << documents.size() << ";";
    }
    // The share that blind guessing would reach, 100 / 8 = 12.5%. "Other" is included because it
    // can be chosen, even though it is never right here.
    std::cout << "\nChance (one of " << kCategories.size() << " categories): " << std::fixed << std::setprecision(1)
              << 100.0 / static_cast<double>(kCategories.size()) << "%\n";
    return 0;
} catch (const std::exception& error) {
    std::cerr << "evaluate: " << error.what() << "\n";
    return 1;
}
