import { useEffect, useState } from "preact/hooks";
import type { Header, List, Wallet } from "../api";
import { call } from "../api";
import { header } from "../data";
import { money } from "../format";
import { Alert, Field, Heading, Pager, Submit, fieldOf, useLoad, useWrite } from "../ui";
import { Balances } from "./balances";

const rpp = 20;

export function Wallets() {
  const [page, setPage] = useState(1);
  const total = useLoad(() => header(), []);
  const list = useLoad(
    () => call<List<Wallet>>("GET", "v1/wallet", { query: { page, rpp, sortBy: "name|asc" } }),
    [page],
  );
  const [balances, setBalances] = useState<Record<string, Header>>({});
  useEffect(() => {
    for (const w of list.value?.items ?? [])
      header(w.id).then((r) => r.ok && setBalances((b) => ({ ...b, [w.id]: r.value })));
  }, [list.value]);

  const reload = () => {
    list.reload();
    total.reload();
  };
  const wallets = list.value?.items ?? [];

  return (
    <main>
      <Heading>Wallets</Heading>
      <Balances header={total.value} label="All wallets" />
      <Alert refusal={list.refusal ?? total.refusal} />
      <section aria-labelledby="wallets-title">
        <h2 id="wallets-title">Your wallets</h2>
        {list.value && wallets.length === 0 && <p>No wallet yet: create one below.</p>}
        {wallets.length > 0 && (
          <table class="wallets">
            <caption class="visually-hidden">Wallets with this month's balance</caption>
            <thead>
              <tr>
                <th scope="col">Wallet</th>
                <th scope="col" class="num">This month</th>
                <th scope="col">
                  <span class="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {wallets.map((w) => (
                <WalletRow key={w.id} wallet={w} header={balances[w.id]} onRenamed={reload} />
              ))}
            </tbody>
          </table>
        )}
        {list.value && list.value.totalRecords > rpp && (
          <Pager page={page} rpp={rpp} total={list.value.totalRecords} onPage={setPage} label="Wallet pages" />
        )}
      </section>
      <NewWallet onCreated={reload} />
    </main>
  );
}

function WalletRow(props: { wallet: Wallet; header?: Header; onRenamed: () => void }) {
  const w = props.wallet;
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(w.name);
  const write = useWrite();
  const id = "rename-" + w.id;
  if (editing)
    return (
      <tr>
        <td colSpan={3}>
          <form
            class="inline"
            onSubmit={(e) => {
              e.preventDefault();
              write.run(
                (key) => call<Wallet>("PUT", "v1/wallet/" + encodeURIComponent(w.id), { json: { name }, key }),
                () => {
                  setEditing(false);
                  props.onRenamed();
                },
                name,
              );
            }}
          >
            <Field id={id} label={`New name for ${w.name}`} error={fieldOf(write.refusal, {}, { name: "name" }) ? write.refusal?.message : null}>
              {(a) => <input {...a} required value={name} onInput={(e) => setName(e.currentTarget.value)} />}
            </Field>
            {!fieldOf(write.refusal, {}, { name: "name" }) && <Alert refusal={write.refusal} wait={write.wait} />}
            <Submit busy={write.busy} wait={write.wait} label="Save name" />
            <button type="button" class="secondary" onClick={() => setEditing(false)}>
              Cancel
            </button>
          </form>
        </td>
      </tr>
    );
  return (
    <tr>
      <th scope="row">
        <a href={"#/wallet/" + encodeURIComponent(w.id)}>{w.name}</a>
      </th>
      <td class="num">{props.header ? money(props.header.currentBalance, props.header.currency) : "…"}</td>
      <td class="actions">
        <button
          type="button"
          class="secondary"
          aria-label={`Rename ${w.name}`}
          onClick={() => {
            setName(w.name);
            write.reset();
            setEditing(true);
          }}
        >
          Rename
        </button>
      </td>
    </tr>
  );
}

function NewWallet(props: { onCreated: () => void }) {
  const [name, setName] = useState("");
  const write = useWrite();
  const nameError = fieldOf(write.refusal, {}, { name: "name" });
  return (
    <section aria-labelledby="new-wallet-title" class="card">
      <h2 id="new-wallet-title">New wallet</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          write.run(
            (key) => call<Wallet>("POST", "v1/wallet", { json: { name }, key }),
            () => {
              setName("");
              props.onCreated();
            },
            name,
          );
        }}
      >
        <Field id="wallet-name" label="Name" error={nameError ? write.refusal?.message : null}>
          {(a) => <input {...a} required value={name} onInput={(e) => setName(e.currentTarget.value)} />}
        </Field>
        {!nameError && <Alert refusal={write.refusal} wait={write.wait} />}
        <Submit busy={write.busy} wait={write.wait} label="Create wallet" />
      </form>
    </section>
  );
}
