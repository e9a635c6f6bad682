// Numbers as the API gives them, in the person's locale; instants in the
// browser's own time zone.

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
const dateOnly = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const plain = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const moneyFormats = new Map<string, Intl.NumberFormat>();

// The API answers null for a sum that is not a finite number.
export function money(value: number | null, currency = "USD"): string {
  if (value === null) return "not a number";
  let f = moneyFormats.get(currency);
  if (!f) {
    f = new Intl.NumberFormat(undefined, { style: "currency", currency });
    moneyFormats.set(currency, f);
  }
  return f.format(value);
}

export function amount(value: number | null): string {
  return value === null ? "not a number" : plain.format(value);
}

// The zero instant stands for "not set".
export function isZero(rfc3339: string): boolean {
  return rfc3339.startsWith("0001-01-01");
}

export function when(rfc3339: string): string {
  return isZero(rfc3339) ? "" : dateTime.format(new Date(rfc3339));
}

export function day(rfc3339: string): string {
  return isZero(rfc3339) ? "" : dateOnly.format(new Date(rfc3339));
}

// The value of a datetime-local input for an instant, in the local zone.
export function toLocalInput(rfc3339: string): string {
  if (!rfc3339 || isZero(rfc3339)) return "";
  const d = new Date(rfc3339);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A datetime-local or date input's value (local time) as RFC 3339; "" stays "".
export function fromLocalInput(value: string): string {
  if (!value) return "";
  const d = new Date(value.length === 10 ? value + "T00:00" : value);
  return Number.isNaN(d.getTime()) ? "" : d.toISOString();
}

// What a person types as an amount ("12,50", " 7 ") as the API's number text;
// anything else goes as typed, so that the service's own refusal is shown.
export function amountText(typed: string): string {
  const t = typed.trim().replace(/\s/g, "");
  return /^-?\d+,\d+$/.test(t) ? t.replace(",", ".") : t;
}
