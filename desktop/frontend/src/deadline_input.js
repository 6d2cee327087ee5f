// A deadline as a lawyer types it, read into a local instant: a date ("2027-01-15",
// "2027年1月15日", "1月15日", a court's "二〇二七年一月十五日", full-width figures), with the
// weekday a notice writes beside it checked, a weekday or a day named from today ("下周五",
// "明天"), then a time ("17:00", "下午5点", "上午九点半") or none (the end of that day), then a
// closing word of the court's own form ("前", "以前", "之前", "截止"), which means that same day.
// A date computed from today (a weekday, a year left out) comes back with the date it stands
// for, to be confirmed before it is saved; a period without its start ("十五日内",
// "判决书送达之日起十五日内") with how to give it.
import { t } from "./labels.js";

const pad = (n) => String(n).padStart(2, "0");
// A day deadline ends with that day: 23:59 local time.
export const dayEnd = [23, 59];

const digits = { 零: 0, 〇: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 };
const numeral = "[0-9]{1,2}|[零〇一二两三四五六七八九十]{1,3}";

// "17", "十七", "二十三", "五" as a number; NaN for anything else.
function small(text) {
  if (/^[0-9]{1,2}$/.test(text)) return Number(text);
  const m = /^([一二三四五]?)(十?)([一二三四五六七八九]?)$/.exec(text);
  if (m && (m[2] || (!m[1] && m[3]))) return (m[2] ? (m[1] ? digits[m[1]] : 1) * 10 : 0) + (m[3] ? digits[m[3]] : 0);
  if (text.length === 1 && text in digits) return digits[text];
  return NaN;
}

const weekdays = { 一: 1, 二: 2, 三: 3, 四: 4, 五: 5, 六: 6, 日: 0, 天: 0, 1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 6: 6, 7: 0 };
const weekdayNames = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

const datePart = new RegExp(
  "^(?:(\\d{4})([-/.])(\\d{1,2})\\2(\\d{1,2})" +                  // 2027-01-15
  "|(\\d{4})\\s*年\\s*(\\d{1,2})\\s*月\\s*(\\d{1,2})\\s*[日号]" +  // 2027年1月15日
  "|(\\d{1,2})\\s*月\\s*(\\d{1,2})\\s*[日号]" +                    // 1月15日: the coming one
  "|(本|这|下下|下)?\\s*(?:周|星期|礼拜)\\s*([一二三四五六日天1-7])" + // 下周五
  "|(今天|明天|后天))");
const clockPart = /^(?:\s*T\s*|\s*)(\d{1,2}):(\d{2})/;
const spokenPart = new RegExp(
  `^\\s*(凌晨|早上|早晨|上午|中午|下午|傍晚|晚上)?\\s*(?:(\\d{1,2}):(\\d{2})|(${numeral})\\s*[点时]\\s*(?:(半)|(${numeral})\\s*分?)?)`);
// The weekday a notice writes beside its date ("2025年3月1日（星期六）前"): read to check the date.
const weekdayNote = /^\s*\(?\s*(?:星期|周|礼拜)\s*([一二三四五六日天1-7])\s*\)?/;
const closing = /^\s*(?:以前|之前|前|截止|为止|止)?\s*[。；;.，,]?\s*$/;
// A period, alone or at the end of its start in words ("判决书送达之日起十五日内").
const period = new RegExp(`(?:^|起|后)\\s*(${numeral}|[0-9]{1,3}|[一二三四五六七八九十百]{1,4})\\s*个?\\s*(工作日|日|天|周|星期|月|年)\\s*(?:以内|之内|内)[。；;.，,]?$`);
// A date as a court writes it, in Chinese numerals ("二〇二五年三月一日"), in figures.
const numeralDate = /^(?:([〇零一二三四五六七八九]{4})\s*年\s*)?([一二三四五六七八九十]{1,2})\s*月\s*([一二三四五六七八九十]{1,3})\s*([日号])/;

// Her text with the forms an input method or a court's notice gives it read as figures:
// full-width digits, letters and signs ("２０２５年３月１日", "17：00") and a date in numerals.
function figures(text) {
  const half = text.normalize("NFKC");
  const m = numeralDate.exec(half);
  if (!m) return half;
  const year = m[1] ? [...m[1]].map((c) => digits[c]).join("") + "年" : "";
  const month = small(m[2]), day = small(m[3]);
  if (Number.isNaN(month) || Number.isNaN(day)) return half;
  return `${year}${month}月${day}${m[4]}` + half.slice(m[0].length);
}

// The hour of the day a spoken time names: "下午5点" is 17, "晚上12点" none.
function dayHour(part, hour) {
  if (!Number.isInteger(hour) || hour < 0 || hour > 23) return NaN;
  if (!part || hour >= 13) return part && /凌晨|早上|早晨|上午/.test(part) && hour >= 13 ? NaN : hour;
  if (part === "凌晨") return hour === 12 ? 0 : hour <= 6 ? hour : NaN;
  if (part === "早上" || part === "早晨" || part === "上午") return hour;
  if (part === "中午") return hour === 12 ? 12 : hour <= 2 ? hour + 12 : NaN;
  return hour === 12 ? NaN : hour + 12;  // 下午, 傍晚, 晚上
}

// The time that follows the date: [hour, minute, the rest of the text], or null when there is
// a time that names no hour ("下午") or an impossible one.
function readTime(rest) {
  const clock = clockPart.exec(rest);
  if (clock) return [Number(clock[1]), Number(clock[2]), rest.slice(clock[0].length)];
  const spoken = spokenPart.exec(rest);
  if (spoken) {
    const hour = dayHour(spoken[1], small(spoken[2] ?? spoken[4]));
    const minute = spoken[3] !== undefined ? Number(spoken[3]) : spoken[5] ? 30 : spoken[6] ? small(spoken[6]) : 0;
    if (Number.isNaN(hour) || Number.isNaN(minute)) return null;
    return [hour, minute, rest.slice(spoken[0].length)];
  }
  if (/^\s*(?:凌晨|早上|早晨|上午|中午|下午|傍晚|晚上)/.test(rest)) return null;
  return [...dayEnd, rest];
}

const startOfDay = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);

// The day the date part names: {y, mo, d, computed} where `computed` says how today entered.
function readDate(m, now) {
  const today = startOfDay(now);
  if (m[1]) return { y: Number(m[1]), mo: Number(m[3]), d: Number(m[4]) };
  if (m[5]) return { y: Number(m[5]), mo: Number(m[6]), d: Number(m[7]) };
  if (m[8]) {
    const mo = Number(m[8]), d = Number(m[9]);
    // A day already past this year is next year's.
    const thisYear = new Date(today.getFullYear(), mo - 1, d);
    const y = thisYear < today ? today.getFullYear() + 1 : today.getFullYear();
    return { y, mo, d, computed: "year" };
  }
  let day;
  if (m[12]) {
    day = addDays(today, { 今天: 0, 明天: 1, 后天: 2 }[m[12]]);
  } else {
    const want = weekdays[m[11]];
    // Weeks begin on Monday: "本周五" is this week's, "下周五" next week's, "周五" the next one.
    const monday = addDays(today, -((today.getDay() + 6) % 7));
    const offset = (want + 6) % 7;
    if (m[10] === "下") day = addDays(monday, 7 + offset);
    else if (m[10] === "下下") day = addDays(monday, 14 + offset);
    else if (m[10]) day = addDays(monday, offset);
    else day = addDays(today, (want - today.getDay() + 7) % 7);
  }
  return { y: day.getFullYear(), mo: day.getMonth() + 1, d: day.getDate(), computed: "day" };
}

function rfc3339(at) {
  const offset = -at.getTimezoneOffset();
  const sign = offset < 0 ? "-" : "+";
  const abs = Math.abs(offset);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}:00` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

// What the text says: {dueAt} for a date as typed; {dueAt, confirm, normalized} for one computed
// from `now` (the field is to show `normalized`, and the lawyer submits again); {problem} for a
// period without its start; {dueAt: ""} for anything else, an impossible date included.
export function readDeadlineInput(value, now = new Date()) {
  const typed = String(value || "").trim();
  const text = figures(typed);
  const date = datePart.exec(text);
  if (!date) return period.test(text) ? { problem: t("deadlineDuePeriod", typed) } : { dueAt: "" };
  let rest = text.slice(date[0].length);
  const note = weekdayNote.exec(rest);
  if (note) rest = rest.slice(note[0].length);
  const time = readTime(rest);
  if (!time || !closing.test(time[2])) return { dueAt: "" };
  const [hh, mi] = time;
  const { y, mo, d, computed } = readDate(date, now);
  const at = new Date(y, mo - 1, d, hh, mi);
  if (at.getFullYear() !== y || at.getMonth() !== mo - 1 || at.getDate() !== d || at.getHours() !== hh || mi > 59) {
    return { dueAt: "" };
  }
  // A weekday beside the date that is not that date's: one of the two is mistyped.
  if (note && weekdays[note[1]] !== at.getDay()) return { dueAt: "" };
  const dueAt = rfc3339(at);
  if (!computed) return { dueAt };
  const day = `${y}年${mo}月${d}日`;
  const normalized = hh === dayEnd[0] && mi === dayEnd[1] ? day : `${day} ${pad(hh)}:${pad(mi)}`;
  const confirm = computed === "year"
    ? t("deadlineDueYearConfirm", text, normalized)
    : t("deadlineDueDayConfirm", text, normalized, weekdayNames[at.getDay()]);
  return { dueAt, confirm, normalized };
}

// A typed local deadline as RFC 3339 with the computer's offset, only when it names its date
// itself; "" for anything else (a weekday or a date without its year included).
export function localInputToRFC3339(value) {
  const read = readDeadlineInput(value);
  return read.confirm || read.problem ? "" : read.dueAt || "";
}
