import { useState } from "preact/hooks";
import type { Catalogue, List, Transaction, Wallet } from "../api";
import { call } from "../api";
import { header, transactionTypes } from "../data";
import { amount, amountText, fromLocalInput, toLocalInput, when } from "../format";
import { Alert, Field, Heading, Pager, Submit, fieldOf, useLoad, useWrite } from "../ui";
import { Balances } from "./balances";

const sorts: [string, string][] = [
  ["transactionDate|desc", "Date, newest first"],
  ["transactionDate|asc", "Date, oldest first"],
  ["amount|desc", "Amount, largest first"],
  ["amount|asc", "Amount, smallest first"],
  ["dateCreated|desc", "Entered, newest first"],
];

export function Transactions(props: { walletId: string }) {
  const walletId = props.walletId;
  const [page, setPage] = useState(1);
  const [rpp, setRpp] = useState(10);
  const [sortBy, setSortBy] = useState(sorts[0][0]);
  const [editing, setEditing] = useState<Transaction | null>(null);
  const wallet = useLoad(() => call<Wallet>("GET", "v1/wallet/" + encodeURIComponent(walletId)), [walletId]);
  const balances = useLoad(() => header(walletId), [walletId]);
  const types = useLoad(transactionTypes, []);
  const list = useLoad(
    () =>
      call<List<Transaction>>("GET", "v1/transaction", {
        query: { walletId, page, rpp, sortBy, embed: "TransactionType" },
      }),
    [walletId, page, rpp, sortBy],
  );
  const reload = () => {
    list.reload();
    balances.reload();
  };
  const name = wallet.value?.name || "Wallet";
  const rows = list.value?.items ?? [];

  return (
    <main>
      <p>
        <a href="#/wallets">All wallets</a>
      </p>
      <Heading>{name}</Heading>
      <Balances header={balances.value} label={`Balances of ${name}`} />
      <Alert refusal={list.refusal ?? balances.refusal} />
      <section aria-labelledby="tx-title">
        <h2 id="tx-title">Transactions</h2>
        <div class="toolbar">
          <Field id="tx-sort" label="Sort by">
            {(a) => (
              <select {...a} value={sortBy} onChange={(e) => { setSortBy(e.currentTarget.value); setPage(1); }}>
                {sorts.map(([v, l]) => <option value={v}>{l}</option>)}
              </select>
            )}
          </Field>
          <Field id="tx-rpp" label="Rows per page">
            {(a) => (
              <select {...a} value={String(rpp)} onChange={(e) => { setRpp(Number(e.currentTarget.value)); setPage(1); }}>
                {[5, 10, 20, 50, 100].map((n) => <option value={String(n)}>{n}</option>)}
              </select>
            )}
          </Field>
        </div>
        {list.value && rows.length === 0 && <p>No transactions on this page.</p>}
        {rows.length > 0 && (
          <div class="scroll" tabIndex={0} role="region" aria-label="Transactions table">
            <table class="transactions">
              <thead>
                <tr>
                  <th scope="col">Date</th>
                  <th scope="col">Description</th>
                  <th scope="col">Kind</th>
                  <th scope="col" class="num">Amount</th>
                  <th scope="col"><span class="visually-hidden">Actions</span></th>
                </tr>
              </thead>
              <tbody>
                {rows.map((t) => (
                  <tr key={t.id} class={t.transactionType?.type === "expense" ? "expense" : "gain"}>
                    <td>{when(t.transactionDate)}</td>
                    <td>
                      {t.description}
                      {t.subscriptionId && <span class="tag">recurring</span>}
                    </td>
                    <td>{t.transactionType?.name ?? ""}</td>
                    <td class="num">{amount(t.amount)}</td>
                    <td class="actions">
                      <button type="button" class="secondary" aria-label={`Edit ${t.description || "transaction"} of ${when(t.transactionDate)}`}
                        onClick={() => setEditing(t)}>
                        Edit
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {list.value && (
          <Pager page={page} rpp={rpp} total={list.value.totalRecords} onPage={setPage} label="Transaction pages" />
        )}
      </section>
      <TransactionForm
        key={editing?.id ?? "new"}
        walletId={walletId}
        types={types.value ?? []}
        editing={editing}
        onDone={() => {
          setEditing(null);
          reload();
        }}
        onCancel={() => setEditing(null)}
      />
    </main>
  );
}

const codes = { "400201": "amount" };

function TransactionForm(props: {
  walletId: string;
  types: Catalogue[];
  editing: Transaction | null;
  onDone: () => void;
  onCancel: () => void;
}) {
  const t = props.editing;
  const [typeId, setTypeId] = useState(t?.transactionTypeId ?? "");
  const [amountTyped, setAmount] = useState(t && t.amount !== null ? String(t.amount) : "");
  const [date, setDate] = useState(t ? toLocalInput(t.transactionDate) : "");
  const [description, setDescription] = useState(t?.description ?? "");
  const write = useWrite();
  const field = fieldOf(write.refusal, codes, { number: "amount", amount: "amount", transactionDate: "transactionDate", time: "transactionDate" });
  const err = (f: string) => (field === f ? write.refusal?.message : null);
  const chosen = typeId || props.types.find((c) => c.type === "expense")?.id || props.types[0]?.id || "";
  const prefix = t ? "edit" : "new";

  return (
    <section aria-labelledby={prefix + "-tx-title"} class="card">
      <h2 id={prefix + "-tx-title"}>{t ? "Edit transaction" : "New transaction"}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const body: Record<string, unknown> = {
            walletId: props.walletId,
            transactionTypeId: chosen,
            description,
            amount: amountText(amountTyped),
          };
          const at = fromLocalInput(date);
          if (at) body.transactionDate = at;
          write.run(
            (key) =>
              t
                ? call<Transaction>("PUT", "v1/transaction/" + encodeURIComponent(t.id), { json: body, key })
                : call<Transaction>("POST", "v1/transaction", { json: body, key }),
            () => {
              if (!t) {
                setAmount("");
                setDescription("");
              }
              props.onDone();
            },
            JSON.stringify(body),
          );
        }}
      >
        <Field id={prefix + "-tx-type"} label="Kind" error={err("transactionTypeId")}>
          {(a) => (
            <select {...a} value={chosen} onChange={(e) => setTypeId(e.currentTarget.value)}>
              {props.types.map((c) => <option value={c.id}>{c.name}</option>)}
            </select>
          )}
        </Field>
        <Field id={prefix + "-tx-amount"} label="Amount" error={err("amount")}>
          {(a) => (
            <input {...a} inputMode="decimal" required value={amountTyped} onInput={(e) => setAmount(e.currentTarget.value)} />
          )}
        </Field>
        <Field id={prefix + "-tx-date"} label="Date" hint="Empty means now." error={err("transactionDate")}>
          {(a) => <input {...a} type="datetime-local" value={date} onInput={(e) => setDate(e.currentTarget.value)} />}
        </Field>
        <Field id={prefix + "-tx-description"} label="Description" error={err("description")}>
          {(a) => <input {...a} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />}
        </Field>
        {!field && <Alert refusal={write.refusal} wait={write.wait} />}
        <Submit busy={write.busy} wait={write.wait} label={t ? "Save changes" : "Add transaction"} />
        {t && (
          <button type="button" class="secondary" onClick={props.onCancel}>
            Cancel
          </button>
        )}
      </form>
    </section>
  );
}
