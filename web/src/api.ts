// The one way the app talks to the service: the public API under v1/, by a
// URL relative to the page, so it works behind a path prefix too.

export interface RowError {
  row: number;
  error: string;
}

// Why a request did not succeed, in the words to show a person.
export interface Refusal {
  status: number; // 0 when the service could not be reached
  code: string; // the API's errorCode, "" for a bind error or no answer
  message: string;
  rows?: RowError[]; // an import's refused rows
  retryAfter?: number; // seconds to wait (429)
  // A repeat with the same Idempotency-Key may still succeed: the request may
  // not have been done yet, so the retry must not book twice.
  retryable: boolean;
}

export type Result<T> = { ok: true; value: T } | { ok: false; refusal: Refusal };

const tokenKey = "token";

// The token lives for the tab only: never in a cookie or localStorage.
export function token(): string | null {
  return sessionStorage.getItem(tokenKey);
}

export function setToken(t: string | null): void {
  if (t) sessionStorage.setItem(tokenKey, t);
  else sessionStorage.removeItem(tokenKey);
}

// Called when the service no longer accepts the token.
let signedOutListener: (message: string) => void = () => {};
export function onSignedOut(f: (message: string) => void): void {
  signedOutListener = f;
}

// An Idempotency-Key: random, visible ASCII. getRandomValues also works where
// the page is not a secure context (a plain http address on the home network).
export function newKey(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface Options {
  query?: Record<string, string | number | undefined>;
  json?: unknown;
  key?: string; // Idempotency-Key of a write
  guarded?: boolean; // default true: a 401 signs the person out
}

export function url(path: string, query?: Options["query"]): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query ?? {})) if (v !== undefined && v !== "") q.set(k, String(v));
  const s = q.toString();
  return path + (s ? "?" + s : "");
}

export function headers(opts: { key?: string; json?: boolean; guarded?: boolean }): Record<string, string> {
  const h: Record<string, string> = { Accept: "application/json" };
  const t = token();
  if (t && opts.guarded !== false) h["Authorization"] = "Bearer " + t;
  if (opts.key) h["Idempotency-Key"] = opts.key;
  if (opts.json) h["Content-Type"] = "application/json";
  return h;
}

const unreachable: Refusal = {
  status: 0,
  code: "",
  message: "The service cannot be reached. Try again.",
  retryable: true,
};

// Turns a status and an answer body into a refusal.
export function refusal(status: number, bodyText: string, retryAfterHeader: string | null, guarded = true): Refusal {
  let body: { errorCode?: string; message?: string; error?: string; rows?: RowError[] } = {};
  try {
    body = JSON.parse(bodyText) ?? {};
  } catch {
    body = {};
  }
  const code = body.errorCode ?? "";
  const said = body.message ?? body.error ?? "";
  if (status === 429) {
    const seconds = Math.max(1, Math.ceil(Number(retryAfterHeader) || 1));
    return { status, code, message: said || "Too many requests.", retryAfter: seconds, retryable: true };
  }
  if (status === 503 || status >= 500) {
    return { status, code, message: (said ? said + ". " : "The service is unavailable. ") + "Try again.", retryable: true };
  }
  if (status === 409 && code === "409301") {
    return { status, code, message: "That request is still being processed. Try again in a moment.", retryable: true };
  }
  if (status === 401 && guarded) signedOutListener("Your session has ended. Sign in again.");
  return { status, code, message: said || `The service refused the request (${status}).`, rows: body.rows, retryable: false };
}

export async function call<T>(method: string, path: string, opts: Options = {}): Promise<Result<T>> {
  const guarded = opts.guarded !== false;
  let res: Response;
  try {
    res = await fetch(url(path, opts.query), {
      method,
      // Reads are safe to repeat; only writes carry a key.
      headers: headers({ key: method === "GET" ? undefined : opts.key, json: opts.json !== undefined, guarded }),
      body: opts.json === undefined ? undefined : JSON.stringify(opts.json),
      credentials: "omit",
      cache: "no-store",
    });
  } catch {
    return { ok: false, refusal: unreachable };
  }
  const text = await res.text().catch(() => "");
  if (!res.ok) return { ok: false, refusal: refusal(res.status, text, res.headers.get("Retry-After"), guarded) };
  try {
    return { ok: true, value: JSON.parse(text) as T };
  } catch {
    return { ok: false, refusal: { ...unreachable, message: "The service gave an answer that cannot be read. Try again." } };
  }
}

export const unreachableRefusal = unreachable;

// The records the app reads, as far as it uses them.
export interface Wallet {
  id: string;
  name: string;
  dateCreated: string;
}
export interface Catalogue {
  id: string;
  name: string;
  type: string;
}
export interface Transaction {
  id: string;
  description: string;
  transactionTypeId: string;
  transactionType: Catalogue | null;
  walletId: string;
  amount: number | null;
  transactionDate: string;
  subscriptionId: string;
}
export interface Subscription {
  id: string;
  description: string;
  startDate: string;
  endDate: string;
  hasEnd: boolean;
  subscriptionTypeId: string;
  subscriptionType: Catalogue | null;
  customRange: number;
  walletId: string;
  wallet: Wallet | null;
  transactionTypeId: string;
  transactionType: Catalogue | null;
  lastTransactionDate: string;
  amount: number | null;
}
export interface List<T> {
  items: T[] | null;
  sortBy: string;
  page: number;
  rpp: number;
  totalRecords: number;
}
export interface Header {
  walletId: string;
  currentBalance: number | null;
  lastMonth: number | null;
  nextMonth: number | null;
  currency: string;
}
export interface Forecast {
  walletId: string;
  currency: string;
  points: { date: string; balance: number | null }[];
}
export interface ImportResult {
  imported: number;
  skipped: number;
}
