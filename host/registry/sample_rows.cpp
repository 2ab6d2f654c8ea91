/*
 * Makes a reproducible set of document and task rows from a seed. MakeSampleRows walks the
 * document ids, draws an age and a time allowed, lets Closing settle the closing date, has
 * DocumentRow build the row and hands it over at once; the rows from TaskRow are collected,
 * shuffled and handed over last. The helpers draw from one Random passed by reference, so the
 * number and order of draws matter: one more or one less shifts what follows. Texts are put
 * together from the tables in the code page and become UTF-8 as they enter a row.
 */
#include "host/registry/sample_rows.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "platform/sysutils.h"

namespace host {
namespace {

using platform::AnsiString;
using platform::AnsiStringView;
using platform::TDateTime;

// Pick reduces a draw by the table's size, so adding, removing or moving an entry in these tables
// changes the sample that a given seed yields.
constexpr AnsiStringView kFirstMale[] = {"Иван"_cp,    "Георги"_cp, "Димитър"_cp,  "Петър"_cp,
                                         "Николай"_cp, "Христо"_cp, "Стоян"_cp,    "Тодор"_cp,
                                         "Васил"_cp,   "Йордан"_cp, "Красимир"_cp, "Любомир"_cp,
                                         "Цветан"_cp,  "Атанас"_cp, "Пламен"_cp};
constexpr AnsiStringView kFirstFemale[] = {
    "Мария"_cp,   "Елена"_cp,     "Иванка"_cp, "Радка"_cp,   "Десислава"_cp,
    "Светла"_cp,  "Цветелина"_cp, "Галина"_cp, "Теодора"_cp, "Йорданка"_cp,
    "Надежда"_cp, "Росица"_cp,    "Милена"_cp};
// Male forms, each taking a plain "а" for the female form; Person relies on that.
constexpr AnsiStringView kLast[] = {"Иванов"_cp,   "Петров"_cp,   "Георгиев"_cp, "Димитров"_cp,
                                    "Николов"_cp,  "Христов"_cp,  "Стоянов"_cp,  "Тодоров"_cp,
                                    "Йорданов"_cp, "Атанасов"_cp, "Василев"_cp,  "Колев"_cp,
                                    "Маринов"_cp,  "Ангелов"_cp,  "Попов"_cp};
// Places as the registry writes them: the kind of place, then its name.
constexpr AnsiStringView kPlaces[] = {
    "гр. София"_cp,  "гр. Пловдив"_cp,      "гр. Варна"_cp,         "гр. Бургас"_cp,
    "гр. Русе"_cp,   "гр. Стара Загора"_cp, "гр. Плевен"_cp,        "гр. Сливен"_cp,
    "гр. Добрич"_cp, "гр. Шумен"_cp,        "гр. Перник"_cp,        "гр. Хасково"_cp,
    "гр. Ямбол"_cp,  "гр. Пазарджик"_cp,    "гр. Благоевград"_cp,   "гр. Велико Търново"_cp,
    "гр. Враца"_cp,  "гр. Габрово"_cp,      "гр. Асеновград"_cp,    "гр. Кърджали"_cp,
    "с. Белозем"_cp, "с. Тополово"_cp,      "с. Граф Игнатиево"_cp, "с. Костиево"_cp,
    "с. Труд"_cp,    "с. Брестовица"_cp};
// Templates: {c} a place's name, {l} a family name, {n} a number, {k} a small number, {y} and
// {y1} years.
constexpr AnsiStringView kOrganisations[] = {"Община {c}"_cp,
                                             "Областна администрация {c}"_cp,
                                             "Районна прокуратура {c}"_cp,
                                             "Регионална здравна инспекция {c}"_cp,
                                             "Министерство на земеделието"_cp,
                                             "Министерство на регионалното развитие"_cp,
                                             "Агенция по геодезия, картография и кадастър"_cp,
                                             "Национална агенция за приходите"_cp,
                                             "ЕТ „{l}“"_cp,
                                             "„{l} и син“ ЕООД"_cp,
                                             "„Агро-{l}“ ООД"_cp,
                                             "ВиК ЕООД {c}"_cp,
                                             "Електроразпределение Юг ЕАД"_cp,
                                             "Сдружение „Бъдеще за {c}“"_cp,
                                             "Читалище „Просвета-1908“ {c}"_cp};
// A subject is one of these, then one of kObjects, then as many of kDetails as its length asks
// for.
constexpr AnsiStringView kActs[] = {"Искане за"_cp,
                                    "Жалба относно"_cp,
                                    "Заявление за"_cp,
                                    "Писмо във връзка с"_cp,
                                    "Предложение за"_cp,
                                    "Сигнал за"_cp,
                                    "Уведомление за"_cp,
                                    "Покана за"_cp,
                                    "Молба за"_cp,
                                    "Становище по"_cp,
                                    "Докладна записка относно"_cp,
                                    "Запитване за"_cp};
constexpr AnsiStringView kObjects[] = {"издаване на разрешение за строеж"_cp,
                                       "промяна на предназначението на земеделска земя"_cp,
                                       "ремонт на уличното осветление"_cp,
                                       "поддръжка на общинската пътна мрежа"_cp,
                                       "отпускане на еднократна помощ"_cp,
                                       "достъп до обществена информация"_cp,
                                       "проверка на нерегламентирано сметище"_cp,
                                       "изпълнение на договор № {n}"_cp,
                                       "бюджетната процедура за {y} г."_cp,
                                       "актуализация на кадастралната карта"_cp,
                                       "почистване на речното корито"_cp,
                                       "одобряване на подробен устройствен план"_cp,
                                       "категоризация на туристически обект"_cp,
                                       "изплащане на обезщетение"_cp,
                                       "учебната {y}/{y1} година"_cp,
                                       "публично-частно партньорство"_cp,
                                       "проект по оперативна програма „Околна среда“"_cp};
// Used for subjects and for task texts alike, after their opening phrases; the same detail can
// come up twice in one text.
constexpr AnsiStringView kDetails[] = {"в поземлен имот {n} в {c}"_cp,
                                       "съгласно решение на Общинския съвет № {n}"_cp,
                                       "по преписка вх. № {n}"_cp,
                                       "с приложени копия на документите"_cp,
                                       "в срок до края на месеца"_cp,
                                       "от името на живущите на ул. „{l}“ № {k}"_cp,
                                       "във връзка с Ваше писмо изх. № {n}"_cp,
                                       "и предоставяне на допълнителна информация"_cp,
                                       "по реда на чл. {k} от ЗУТ"_cp,
                                       "за периода от 1 януари до 31 декември"_cp,
                                       "със съдействието на кметството в {c}"_cp};
// TaskRow also takes entry 3 by its index, so the order of this table matters beyond the draws.
constexpr AnsiStringView kTasks[] = {"Да се изготви отговор"_cp,
                                     "Да се провери на място"_cp,
                                     "За становище"_cp,
                                     "Да се докладва"_cp,
                                     "За сведение и изпълнение"_cp,
                                     "Да се подготви проект на решение"_cp,
                                     "Да се внесе в Общинския съвет"_cp,
                                     "Да се изиска допълнителна информация"_cp,
                                     "Съгласувано с юрисконсулта"_cp,
                                     "Да се уведоми заявителят"_cp,
                                     "Спешно!"_cp};
// The entries without _cp are plain ASCII, whose bytes are the same in Windows-1251.
constexpr AnsiStringView kNumberPrefixes[] = {"94", "РД"_cp, "ОБ"_cp, "ЖП"_cp, "26"};

// A small, fast generator whose sequence is fixed by its seed on every platform (the standard
// library's distributions are not).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Bits() {
    // The state itself only advances by a fixed odd step, wrapping modulo 2^64; the lines below
    // scramble a copy, so consecutive states give unrelated-looking values.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Bits() >> 11) * 0x1.0p-53; }
  // Takes one draw whatever `p` is; 0 is never true and 1 always is, since Unit stays below 1.
  bool Chance(double p) { return Unit() < p; }
  // Uniform in lo..hi, both included.
  int Between(int lo, int hi) {
    // Needs lo <= hi, as the divisor would otherwise be zero or wrap. Between(7, 18) takes the
    // remainder by 12, 0 to 11, and adds 7.
    return lo + static_cast<int>(Bits() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  template <typename T>
  const T& Pick(std::span<const T> items) {
    // `items` must not be empty: Between would get the range 0..-1.
    return items[static_cast<std::size_t>(Between(0, static_cast<int>(items.size()) - 1))];
  }
  // An index drawn with the given weights.
  std::size_t Weighted(std::span<const double> weights) {
    // The weights need not add up to 1, because the draw is scaled by their total.
    double total = 0;
    for (double w : weights) total += w;
    double x = Unit() * total;
    for (std::size_t i = 0; i + 1 < weights.size(); ++i) {
      // Walks the weights, taking each one passed off x. With 0.55, 0.35, 0.10 and x = 0.7, the
      // first is passed, leaving 0.15, which is below 0.35: index 1.
      if (x < weights[i]) return i;
      x -= weights[i];
    }
    // The last index is returned without a comparison, so a rounding remainder cannot run past the
    // end.
    return weights.size() - 1;
  }

 private:
  std::uint64_t state_;
};

// Cuts after the first blank only, so "гр. Стара Загора" gives "Стара Загора". Without a blank,
// npos + 1 wraps to 0 and the whole text is returned. The result is a view into `place`.
AnsiStringView PlaceName(AnsiStringView place) { return place.substr(place.find(' ') + 1); }

AnsiString Person(Random& r) {
  // Each draw is a statement of its own: C++ leaves the order of draws within one expression
  // open, and a sample of a given seed must be the same whichever compiler built docreg.
  const bool male = r.Chance(0.5);
  const AnsiStringView family = r.Pick<AnsiStringView>(kLast);
  // One draw whichever list is chosen, so both cases leave the generator in the same state.
  const AnsiStringView first =
      male ? r.Pick<AnsiStringView>(kFirstMale) : r.Pick<AnsiStringView>(kFirstFemale);
  AnsiString name = AnsiString(first) + " " + AnsiString(family);
  if (!male) name += "а"_cp.view();  // the family name's female form
  return name;
}

AnsiString Fill(Random& r, AnsiStringView pattern) {
  // Every value is drawn up front, whether the pattern uses it or not. A call thus costs the same
  // five draws for any pattern, and a placeholder used twice gets the same value both times.
  const AnsiStringView place = PlaceName(r.Pick<AnsiStringView>(kPlaces));
  const AnsiStringView family = r.Pick<AnsiStringView>(kLast);
  // Declarators in one declaration are initialised from left to right, so these three draws have a
  // fixed order.
  const int number = r.Between(10, 9999), small = r.Between(1, 150), year = r.Between(2019, 2026);
  AnsiString out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    // Each "{" in a template must have its "}": the key lies between the two, and the scan goes on
    // from the closing one. A key other than c, l, n, k and y ends in the last branch, which
    // writes the following year, so that {y}/{y1} gives 2024/2025.
    const std::size_t close = pattern.find('}', i);
    const AnsiStringView key = pattern.substr(i + 1, close - i - 1);
    if (key == "c")
      out += place;
    else if (key == "l")
      out += family;
    else if (key == "n")
      out += platform::IntToStr(number);
    else if (key == "k")
      out += platform::IntToStr(small);
    else if (key == "y")
      out += platform::IntToStr(year);
    else
      out += platform::IntToStr(year + 1);
    // The loop's own increment then steps past the brace.
    i = close;
  }
  return out;
}

// A text of lo..hi characters: a first phrase (and a second one when given), then further
// phrases, cut at a blank.
AnsiString Phrases(Random& r, int lo, int hi, std::span<const AnsiStringView> first,
                   std::span<const AnsiStringView> rest,
                   std::span<const AnsiStringView> second = {}) {
  // The wished length lies in lo..hi. The text is grown to at least this size and then cut back to
  // at most this size, which keeps the result within both bounds.
  const auto want = static_cast<std::size_t>(r.Between(lo, hi));
  AnsiString s = Fill(r, r.Pick(first));
  if (!second.empty()) s += " " + Fill(r, r.Pick(second));
  while (s.size() < want) s += " " + Fill(r, r.Pick(rest));
  if (s.size() > want) {
    // Looks for the last blank at or before `want`. With lo 20 and want 50, a blank at 47 leaves
    // 47 characters; if the last one is at 12, the text would get too short, so it is cut inside a
    // word at 50.
    const std::size_t cut = s.rfind(' ', want);
    s.resize(cut != AnsiString::npos && cut >= static_cast<std::size_t>(lo) ? cut : want);
    // Blanks and commas left at the cut are dropped, but never below `lo` characters.
    while (!s.empty() && (s.back() == ' ' || s.back() == ',') &&
           s.size() > static_cast<std::size_t>(lo))
      s.pop_back();
  }
  return s;
}

// A date-time counts days, with the time of day as its fraction, so adding whole days keeps the
// time; negative `days` go back.
TDateTime AddDays(TDateTime day, int days) { return TDateTime(day.Value() + days); }

std::string Day(TDateTime day) {
  return platform::AnsiToUtf8(platform::FormatDateTime("yyyy-mm-dd", day));
}

// A time stamp on `day` in office hours, with seconds or without.
std::string Stamp(Random& r, TDateTime day, bool seconds) {
  // Large enough for the longer of the two pieces, such as " 09:05" with its terminator.
  char buffer[16];
  // Minute before hour: swapping these two draws would change the stamps of every seed. The
  // seconds cost a third draw, made only when asked for.
  const int minute = r.Between(0, 59);
  const int hour = r.Between(7, 18);
  std::snprintf(buffer, sizeof buffer, " %02d:%02d", hour, minute);
  std::string out = Day(day) + buffer;
  if (seconds) {
    std::snprintf(buffer, sizeof buffer, ":%02d", r.Between(0, 59));
    out += buffer;
  }
  return out;
}

std::string Utf8(const AnsiString& text) { return platform::AnsiToUtf8(text); }

}  // namespace

namespace {

// When a document registered `age` days before `today`, with `allowed` days to its deadline, was
// closed; nullopt while it is open. The older a document, the likelier it has been dealt with,
// most of them in time.
std::optional<std::string> Closing(Random& r, TDateTime today, int age, TDateTime registered,
                                   int allowed, TDateTime deadline) {
  std::optional<std::string> closed;
  // The chance grows with age from 0.1 on the first day over 0.5 at 60 days to 0.9 at 120 days,
  // where it stays.
  if (r.Chance(0.1 + 0.8 * std::min(1.0, age / 120.0))) {
    // A deadline still ahead gives 1 without a draw, which rules out both deadline cases below.
    // The remaining case closes 1 to allowed + allowed / 3 + 5 days after registration: with 30
    // days allowed that is 1 to 45, so a closing can also be late.
    const double u = deadline <= today ? r.Unit() : 1;
    if (u < 0.04)
      closed = Day(deadline) + " 00:00";  // closed at its deadline: in time
    else if (u < 0.08)
      closed = Day(deadline) + " 10:00";  // later that day than a midnight deadline
    else if (const TDateTime when = AddDays(registered, r.Between(1, allowed + allowed / 3 + 5));
             when <= today)  // a document to be closed later is open still
      closed = Stamp(r, when, r.Chance(0.5));
  }
  // Still nullopt when the chance failed or when the drawn closing day lies after `today`.
  return closed;
}

// The row of documents for document `id`.
SampleRow DocumentRow(Random& r, int id, TDateTime registered, TDateTime deadline,
                      std::optional<std::string> closed) {
  // The subject is drawn before the correspondent although its column comes later; the order of
  // draws is independent of the order of columns.
  const AnsiString subject = Phrases(r, 20, 200, kActs, kDetails, kObjects);
  const AnsiString correspondent =
      r.Chance(0.7) ? Fill(r, r.Pick<AnsiStringView>(kOrganisations)) : Person(r);
  char digits[24];
  const int serial = r.Between(1, 999);
  const int series = r.Between(0, 99);
  // Series 7 and serial 412 give "-07-412", which after the prefix "94" makes "94-07-412".
  std::snprintf(digits, sizeof digits, "-%02d-%d", series, serial);
  const std::string number = Utf8(AnsiString(r.Pick<AnsiStringView>(kNumberPrefixes))) + digits;
  std::optional<std::string> requested_by;
  // Three outcomes: null in about 5 of 100 rows, an empty text in about 5 of 100 of the others, a
  // name otherwise. Readers of the sample thus meet null and empty separately.
  if (!r.Chance(0.05)) requested_by = r.Chance(0.05) ? std::string() : Utf8(Person(r));
  std::optional<std::string> index;
  if (!r.Chance(0.3)) index = Utf8(AnsiString("ИН-"_cp) + platform::IntToStr(r.Between(1, 60)));

  // One value after the other: the generator's draws keep their order.
  SampleRow row;
  row.reserve(10);
  // Values are appended by position, so the sequence below is the column order and must match what
  // the receiver of the row expects.
  row.emplace_back(std::to_string(id));
  row.emplace_back(number);
  // Only the stored date goes missing; the closing date and the tasks are still worked out from
  // the real one. The same holds for the deadline below.
  row.push_back(r.Chance(0.01) ? std::nullopt : std::optional(Day(registered)));
  row.emplace_back(Utf8(correspondent));
  row.emplace_back(Utf8(AnsiString(r.Pick<AnsiStringView>(kPlaces))));
  row.emplace_back(Utf8(subject));
  row.push_back(requested_by);
  row.push_back(r.Chance(0.02) ? std::nullopt : std::optional(Day(deadline)));
  row.push_back(std::move(closed));
  row.push_back(index);
  return row;
}

// A row of resols for document `id`, without its id: a task asked for after `registered`, and
// answered by `today` when `answered`.
SampleRow TaskRow(Random& r, int id, TDateTime today, TDateTime registered, bool answered) {
  const TDateTime requested = AddDays(registered, r.Between(0, 10));
  AnsiString text = Phrases(r, 10, 160, kTasks, kDetails);
  if (r.Chance(0.2)) {  // line feeds inside the task text
    for (int breaks = r.Between(1, 2); breaks > 0; --breaks) {
      // Starts at a random position and takes the next blank, so a line normally breaks between
      // words. The text has at least 10 characters here, which keeps the range valid.
      const std::size_t at =
          text.find(' ', static_cast<std::size_t>(r.Between(0, static_cast<int>(text.size()) - 1)));
      // Replacing a blank keeps the length. With no blank further on, a new line with a short
      // sentence is added instead, so the text can exceed the 160 characters asked of Phrases.
      if (at != AnsiString::npos && at > 0)
        text[at] = '\n';
      else
        text += "\n" + AnsiString(kTasks[3]) + ".";
    }
  }
  // res_id, res_resname, data_req, res_txt_req, res_enddate, res_c2, data_ans
  SampleRow t{std::to_string(id), Utf8(Person(r)), {}, Utf8(text), {}, {}, {}};
  // Columns not assigned from here on stay null, as the braces above left them.
  if (!r.Chance(0.02)) t[2] = Stamp(r, requested, r.Chance(0.5));
  if (!r.Chance(0.03)) {
    // Counted from the request, not from the registration, and drawn even if the request date
    // itself was left null.
    const TDateTime due = AddDays(requested, r.Between(3, 90));
    t[4] = r.Chance(0.5) ? Day(due) : Stamp(r, due, r.Chance(0.5));
  }
  // Weights and marks belong together by index, so both arrays must keep the same length and
  // order.
  static constexpr double kMarkWeights[] = {0.35, 0.38, 0.10, 0.15, 0.02};
  static constexpr const char* kMarks[] = {"T", "F", "", nullptr, "t"};
  // The nullptr entry, drawn about 15 times in 100, leaves the column null.
  if (const char* mark = kMarks[r.Weighted(kMarkWeights)]) t[5] = mark;
  if (answered) {
    // Drawn in a statement of its own because the call below draws the days in another argument,
    // and the order in which arguments are evaluated is not fixed.
    const bool seconds = r.Chance(0.5);
    // The answer's day is capped at `today`, so no task is answered on a future day.
    t[6] = Stamp(r, std::min(today, AddDays(requested, r.Between(1, 60))), seconds);
  }
  return t;
}

}  // namespace

void MakeSampleRows(const SampleParameters& parameters,
                    const std::function<void(const SampleRow&)>& document,
                    const std::function<void(const SampleRow&)>& task) {
  Random r(parameters.seed);
  // Drops the time of day, so that dates derived from it fall on midnight and compare as whole
  // days.
  const TDateTime today(static_cast<double>(static_cast<std::int64_t>(parameters.today.Value())));
  // Holds all tasks until the last document is out, so memory grows with the number of documents.
  std::vector<SampleRow> tasks;

  for (int id = 1; id <= parameters.documents; ++id) {
    // Eight months of registrations.
    const int age = r.Between(0, 240);
    const int allowed = r.Between(5, 90);
    const TDateTime registered = AddDays(today, -age);
    const TDateTime deadline = AddDays(registered, allowed);
    std::optional<std::string> closed = Closing(r, today, age, registered, allowed, deadline);
    // Handed over before any task, so a receiver has every document by the time a task refers to
    // its id.
    document(DocumentRow(r, id, registered, deadline, std::move(closed)));

    static constexpr double kAnsweredWeights[] = {0.55, 0.35, 0.10};
    // With 0 to 3 open and 0 to 2 answered tasks, a document has between none and five.
    const int open = r.Between(0, 3);
    const int answered = static_cast<int>(r.Weighted(kAnsweredWeights));
    // The open ones come first: with 2 open and 1 answered, k = 0 and 1 are open and k = 2 is
    // answered.
    for (int k = 0; k < open + answered; ++k)
      tasks.push_back(TaskRow(r, id, today, registered, k >= open));
  }

  // Tasks are registered over time, not document by document.
  for (std::size_t i = tasks.size(); i > 1; --i)
    std::swap(tasks[i - 1], tasks[static_cast<std::size_t>(r.Between(0, static_cast<int>(i) - 1))]);
  // The loop above swapped each place, from the last down, with a random one at or before it,
  // which mixes the tasks without losing or repeating one.
  for (const SampleRow& t : tasks) task(t);
}

}  // namespace host
