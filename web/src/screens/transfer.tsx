import { useState } from "preact/hooks";
import type { ImportResult, Refusal, Result, RowError } from "../api";
import { headers, refusal, unreachableRefusal, url } from "../api";
import { allWallets } from "../data";
import { fromLocalInput } from "../format";
import { Alert, Field, Heading, Submit, fieldOf, useLoad, useWrite } from "../ui";

export function Transfer() {
  const wallets = useLoad(allWallets, []);
  const list = wallets.value?.items ?? [];
  return (
    <main>
      <Heading>Import and export</Heading>
      <Alert refusal={wallets.refusal} />
      <Export wallets={list} />
      <Import wallets={list} />
    </main>
  );
}

interface Progress {
  done: number;
  total: number; // 0 when unknown
  text: string;
}

function ProgressBar(props: { p: Progress | null; label: string }) {
  if (!props.p) return null;
  const p = props.p;
  return (
    <div class="progress" role="status">
      <label>
        {props.label}
        {p.total > 0 ? <progress max={p.total} value={p.done} /> : <progress />}
      </label>
      <span>{p.text}</span>
    </div>
  );
}

function kib(n: number): string {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(n / 1024) + " KiB";
}

// The export streams: the rows are counted as they arrive, then handed to
// the browser as a file.
async function download(query: Record<string, string>, onProgress: (p: Progress) => void): Promise<Result<Blob>> {
  let res: Response;
  try {
    res = await fetch(url("v1/transaction/export", query), { headers: headers({}), credentials: "omit", cache: "no-store" });
  } catch {
    return { ok: false, refusal: unreachableRefusal };
  }
  if (!res.ok) return { ok: false, refusal: refusal(res.status, await res.text().catch(() => ""), res.headers.get("Retry-After")) };
  const parts: Uint8Array[] = [];
  let bytes = 0;
  let lines = 0;
  try {
    const reader = res.body!.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      bytes += value.length;
      for (const b of value) if (b === 10) lines++;
      onProgress({ done: bytes, total: 0, text: `${Math.max(0, lines - 1)} rows, ${kib(bytes)}` });
    }
  } catch {
    return { ok: false, refusal: { ...unreachableRefusal, message: "The export broke off before its end. Try again." } };
  }
  return { ok: true, value: new Blob(parts as BlobPart[], { type: "text/csv" }) };
}

function Export(props: { wallets: { id: string; name: string }[] }) {
  const [walletId, setWalletId] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [progress, setProgress] = useState<Progress | null>(null);
  const [done, setDone] = useState("");
  const read = useWrite();
  return (
    <section aria-labelledby="export-title" class="card">
      <h2 id="export-title">Export as CSV</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          setDone("");
          setProgress({ done: 0, total: 0, text: "Starting…" });
          read.run(
            () => download({ walletId, from: fromLocalInput(from), to: fromLocalInput(to) }, setProgress),
            (blob) => {
              const a = document.createElement("a");
              a.href = URL.createObjectURL(blob);
              a.download = "transactions.csv";
              document.body.appendChild(a);
              a.click();
              a.remove();
              setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
              setDone(`Saved transactions.csv (${kib(blob.size)}).`);
            },
          ).finally(() => setProgress(null));
        }}
      >
        <Field id="export-wallet" label="Wallet">
          {(a) => (
            <select {...a} value={walletId} onChange={(e) => setWalletId(e.currentTarget.value)}>
              <option value="">All wallets</option>
              {props.wallets.map((w) => <option value={w.id}>{w.name}</option>)}
            </select>
          )}
        </Field>
        <div class="pair">
          <Field id="export-from" label="From" hint="Empty means from the first.">
            {(a) => <input {...a} type="date" value={from} onInput={(e) => setFrom(e.currentTarget.value)} />}
          </Field>
          <Field id="export-to" label="Until (not included)" hint="Empty means to the last.">
            {(a) => <input {...a} type="date" value={to} onInput={(e) => setTo(e.currentTarget.value)} />}
          </Field>
        </div>
        <Alert refusal={read.refusal} wait={read.wait} />
        <ProgressBar p={progress} label="Exporting" />
        {done && <p role="status" class="notice">{done}</p>}
        <Submit busy={read.busy} wait={read.wait} label="Export" busyLabel="Exporting…" />
      </form>
    </section>
  );
}

// XMLHttpRequest, not fetch: it reports how much of the file has gone up.
function upload(walletId: string, file: File, key: string, onProgress: (p: Progress) => void): Promise<Result<ImportResult>> {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url("v1/transaction/import", { walletId }));
    for (const [k, v] of Object.entries(headers({ key }))) xhr.setRequestHeader(k, v);
    xhr.setRequestHeader("Content-Type", "text/csv");
    xhr.upload.onprogress = (e) => onProgress({ done: e.loaded, total: e.total || file.size, text: `${kib(e.loaded)} of ${kib(file.size)} sent` });
    xhr.upload.onload = () => onProgress({ done: 0, total: 0, text: "Checking and storing the rows…" });
    xhr.onerror = () => resolve({ ok: false, refusal: unreachableRefusal });
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve({ ok: true, value: JSON.parse(xhr.responseText) as ImportResult });
        } catch {
          resolve({ ok: false, refusal: { ...unreachableRefusal, message: "The service gave an answer that cannot be read. Try again." } });
        }
      } else resolve({ ok: false, refusal: refusal(xhr.status, xhr.responseText, xhr.getResponseHeader("Retry-After")) });
    };
    xhr.send(file);
  });
}

function RowErrors(props: { rows: RowError[] }) {
  return (
    <div class="scroll" tabIndex={0} role="region" aria-label="Refused rows">
      <table class="row-errors">
        <caption>Refused rows (row 1 is the first line after the header line)</caption>
        <thead>
          <tr>
            <th scope="col" class="num">Row</th>
            <th scope="col">Error</th>
          </tr>
        </thead>
        <tbody>
          {props.rows.map((r) => (
            <tr>
              <td class="num">{r.row === 0 ? "header" : r.row}</td>
              <td>{r.error}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Import(props: { wallets: { id: string; name: string }[] }) {
  const [walletId, setWalletId] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const write = useWrite();
  const wallet = walletId || props.wallets[0]?.id || "";
  const r: Refusal | null = write.refusal;
  const walletError = fieldOf(r, { "404501": "wallet" });
  const fileError = !walletError && r && (r.code === "400501" || (r.status === 400 && !r.code));
  return (
    <section aria-labelledby="import-title" class="card">
      <h2 id="import-title">Import a CSV file</h2>
      <p>
        A header line names <code>date</code>, <code>type</code> (gain or expense) and <code>amount</code>, and may name{" "}
        <code>description</code> and <code>externalId</code>. Nothing is stored unless every row is right.
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!file) return;
          setResult(null);
          setProgress({ done: 0, total: file.size, text: "Starting…" });
          write
            .run(
              (key) => upload(wallet, file, key, setProgress),
              (v) => setResult(v),
              [wallet, file.name, file.size, file.lastModified].join("/"),
            )
            .finally(() => setProgress(null));
        }}
      >
        <Field id="import-wallet" label="Into wallet" error={walletError ? r?.message : null}>
          {(a) => (
            <select {...a} value={wallet} onChange={(e) => setWalletId(e.currentTarget.value)}>
              {props.wallets.map((w) => <option value={w.id}>{w.name}</option>)}
            </select>
          )}
        </Field>
        <Field id="import-file" label="CSV file" error={fileError ? r?.message : null}>
          {(a) => (
            <input {...a} type="file" accept=".csv,text/csv" required
              onChange={(e) => {
                setFile(e.currentTarget.files?.[0] ?? null);
                write.reset();
                setResult(null);
              }} />
          )}
        </Field>
        {fileError && r?.rows && r.rows.length > 0 && <RowErrors rows={r.rows} />}
        {!walletError && !fileError && <Alert refusal={r} wait={write.wait} />}
        <ProgressBar p={progress} label="Importing" />
        {result && (
          <p role="status" class="notice">
            Imported {result.imported} rows{result.skipped ? `, skipped ${result.skipped} already imported` : ""}.
          </p>
        )}
        <Submit busy={write.busy} wait={write.wait} label="Import" busyLabel="Importing…" />
      </form>
    </section>
  );
}
