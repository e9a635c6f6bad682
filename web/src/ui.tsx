// Pieces every screen shares: labelled fields with their refusal beside them,
// a form's own refusal, submit buttons that guard against double clicks, and
// the hooks that load and write through the API.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { Refusal, Result } from "./api";
import { newKey } from "./api";

// Which field a refusal belongs to: by the API's error code, or, for a body
// the service could not decode, by a word of the decoder's text (a field's
// name, or "number" for the one number a form takes as typed).
export type FieldMap = Record<string, string>;

export function fieldOf(r: Refusal | null, codes: FieldMap, words: FieldMap = {}): string | null {
  if (!r) return null;
  if (r.code && codes[r.code]) return codes[r.code];
  if (!r.code && r.status === 400) {
    const text = r.message.toLowerCase();
    for (const [word, field] of Object.entries(words)) if (text.includes(word.toLowerCase())) return field;
  }
  return null;
}

export function Field(props: {
  id: string;
  label: string;
  error?: string | null;
  hint?: string;
  children: (aria: Record<string, string | boolean>) => ComponentChildren;
}) {
  const described = [props.hint ? props.id + "-hint" : "", props.error ? props.id + "-error" : ""].filter(Boolean).join(" ");
  const aria: Record<string, string | boolean> = { id: props.id };
  if (described) aria["aria-describedby"] = described;
  if (props.error) aria["aria-invalid"] = "true";
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      {props.children(aria)}
      {props.hint && (
        <small id={props.id + "-hint"} class="hint">
          {props.hint}
        </small>
      )}
      {props.error && (
        <p id={props.id + "-error"} class="error" role="alert">
          {props.error}
        </p>
      )}
    </div>
  );
}

export function Alert(props: { refusal: Refusal | null; wait?: number; id?: string }) {
  if (!props.refusal) return null;
  const r = props.refusal;
  const text = r.retryAfter ? `${r.message} Wait ${props.wait ?? r.retryAfter} s, then try again.` : r.message;
  return (
    <p class="error form-error" role="alert" id={props.id}>
      {text}
    </p>
  );
}

export function Submit(props: { busy: boolean; wait: number; label: string; busyLabel?: string }) {
  return (
    <button type="submit" disabled={props.wait > 0} aria-disabled={props.busy ? "true" : undefined}>
      {props.busy ? props.busyLabel ?? "Saving…" : props.wait > 0 ? `Wait ${props.wait} s` : props.label}
    </button>
  );
}

// One write at a time, each with an Idempotency-Key that is kept for as long
// as a retry of the same write may still be needed (no answer, 503, 429, a
// request still in progress) and replaced once the service has decided, or
// when the person changed what the write sends (`what`, the body's text): the
// service refuses a key reused for another request.
export function useWrite() {
  const key = useRef<string | null>(null);
  const keyFor = useRef("");
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [wait, setWait] = useState(0);

  useEffect(() => {
    if (wait <= 0) return;
    const t = setTimeout(() => setWait(wait - 1), 1000);
    return () => clearTimeout(t);
  }, [wait]);

  const run = useCallback(
    async <T,>(send: (key: string) => Promise<Result<T>>, done: (value: T) => void | Promise<void>, what = "") => {
      // A second click while the first is on its way does nothing.
      if (running.current || wait > 0) return;
      running.current = true;
      setBusy(true);
      if (what !== keyFor.current) key.current = null;
      keyFor.current = what;
      key.current ??= newKey();
      try {
        const r = await send(key.current);
        if (r.ok) {
          key.current = null;
          setRefusal(null);
          await done(r.value);
        } else {
          if (!r.refusal.retryable) key.current = null;
          setRefusal(r.refusal);
          if (r.refusal.retryAfter) setWait(r.refusal.retryAfter);
        }
      } finally {
        running.current = false;
        setBusy(false);
      }
    },
    [wait],
  );
  // A new form (another record to edit) starts with a new key.
  const reset = useCallback(() => {
    key.current = null;
    setRefusal(null);
  }, []);
  return { run, busy, refusal, wait, reset };
}

// A read that reloads when `deps` change; `reload` runs it again.
export function useLoad<T>(load: () => Promise<Result<T>>, deps: unknown[]) {
  const [value, setValue] = useState<T | null>(null);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [loading, setLoading] = useState(true);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let current = true;
    setLoading(true);
    load().then((r) => {
      if (!current) return;
      setLoading(false);
      if (r.ok) {
        setValue(r.value);
        setRefusal(null);
      } else setRefusal(r.refusal);
    });
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, round]);
  return { value, refusal, loading, reload: () => setRound((n) => n + 1) };
}

export function Pager(props: { page: number; rpp: number; total: number; onPage: (p: number) => void; label: string }) {
  const pages = Math.max(1, Math.ceil(props.total / Math.max(1, props.rpp)));
  return (
    <nav class="pager" aria-label={props.label}>
      <button type="button" disabled={props.page <= 1} onClick={() => props.onPage(props.page - 1)}>
        Previous page
      </button>
      <span aria-live="polite">
        Page {props.page} of {pages} ({props.total} in all)
      </span>
      <button type="button" disabled={props.page >= pages} onClick={() => props.onPage(props.page + 1)}>
        Next page
      </button>
    </nav>
  );
}

// The screen's heading takes the focus when the screen changes, so keyboard
// and screen-reader users start at its top.
export function Heading(props: { children: ComponentChildren }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return (
    <h1 tabIndex={-1} ref={ref}>
      {props.children}
    </h1>
  );
}
