import { useState } from "preact/hooks";
import type { Catalogue, List, Subscription, Wallet } from "../api";
import { call } from "../api";
import { allWallets, subscriptionTypes, transactionTypes } from "../data";
import { amount, amountText, day, fromLocalInput, isZero } from "../format";
import { Alert, Field, Heading, Pager, Submit, fieldOf, useLoad, useWrite } from "../ui";

const rpp = 20;

export function Subscriptions() {
  const [page, setPage] = useState(1);
  const list = useLoad(
    () =>
      call<List<Subscription>>("GET", "v1/subscription", {
        query: { page, rpp, sortBy: "startDate|desc", embed: "SubscriptionType,TransactionType" },
      }),
    [page],
  );
  const wallets = useLoad(allWallets, []);
  const subTypes = useLoad(subscriptionTypes, []);
  const txTypes = useLoad(transactionTypes, []);
  const rows = list.value?.items ?? [];

  return (
    <main>
      <Heading>Subscriptions</Heading>
      <p>Recurring gains and expenses. Each occurrence that falls due is booked into its wallet.</p>
      <Alert refusal={list.refusal} />
      <section aria-labelledby="subs-title">
        <h2 id="subs-title">Your subscriptions</h2>
        {list.value && rows.length === 0 && <p>No subscription yet.</p>}
        {rows.length > 0 && (
          <div class="scroll" tabIndex={0} role="region" aria-label="Subscriptions table">
            <table>
              <thead>
                <tr>
                  <th scope="col">Description</th>
                  <th scope="col">Wallet</th>
                  <th scope="col">Repeats</th>
                  <th scope="col">From</th>
                  <th scope="col">Until</th>
                  <th scope="col">Kind</th>
                  <th scope="col" class="num">Amount</th>
                  <th scope="col"><span class="visually-hidden">Actions</span></th>
                </tr>
              </thead>
              <tbody>
                {rows.map((s) => <SubscriptionRow key={s.id} s={s} onEnded={list.reload} />)}
              </tbody>
            </table>
          </div>
        )}
        {list.value && list.value.totalRecords > rpp && (
          <Pager page={page} rpp={rpp} total={list.value.totalRecords} onPage={setPage} label="Subscription pages" />
        )}
      </section>
      <NewSubscription
        wallets={wallets.value?.items ?? []}
        subTypes={subTypes.value ?? []}
        txTypes={txTypes.value ?? []}
        onCreated={list.reload}
      />
    </main>
  );
}

function ended(s: Subscription): boolean {
  return s.hasEnd && !isZero(s.endDate) && new Date(s.endDate).getTime() <= Date.now();
}

function SubscriptionRow(props: { s: Subscription; onEnded: () => void }) {
  const s = props.s;
  const [asking, setAsking] = useState(false);
  const write = useWrite();
  const label = s.description || "subscription";
  return (
    <tr>
      <td>{s.description}</td>
      <td>{s.wallet?.name ?? ""}</td>
      <td>
        {s.subscriptionType?.name ?? ""}
        {s.customRange > 1 ? ` × ${s.customRange}` : ""}
      </td>
      <td>{day(s.startDate)}</td>
      <td>{s.hasEnd ? day(s.endDate) : "no end"}</td>
      <td>{s.transactionType?.name ?? ""}</td>
      <td class="num">{amount(s.amount)}</td>
      <td class="actions">
        {!asking && !(s.hasEnd && ended(s)) && (
          <button type="button" class="secondary" aria-label={`End ${label}`} onClick={() => setAsking(true)}>
            End
          </button>
        )}
        {asking && (
          <form
            class="inline confirm"
            onSubmit={(e) => {
              e.preventDefault();
              write.run(
                (key) => call<Subscription>("PUT", "v1/subscription/end/" + encodeURIComponent(s.id), { json: { id: s.id }, key }),
                () => {
                  setAsking(false);
                  props.onEnded();
                },
              );
            }}
          >
            <span>End {label} now?</span>
            <Alert refusal={write.refusal} wait={write.wait} />
            <Submit busy={write.busy} wait={write.wait} label="Yes, end it" busyLabel="Ending…" />
            <button type="button" class="secondary" onClick={() => setAsking(false)}>
              Keep it
            </button>
          </form>
        )}
      </td>
    </tr>
  );
}

const codes = { "400201": "amount" };

function NewSubscription(props: { wallets: Wallet[]; subTypes: Catalogue[]; txTypes: Catalogue[]; onCreated: () => void }) {
  const [walletId, setWalletId] = useState("");
  const [subTypeId, setSubTypeId] = useState("");
  const [every, setEvery] = useState("1");
  const [start, setStart] = useState("");
  const [hasEnd, setHasEnd] = useState(false);
  const [end, setEnd] = useState("");
  const [txTypeId, setTxTypeId] = useState("");
  const [amountTyped, setAmount] = useState("");
  const [description, setDescription] = useState("");
  const write = useWrite();
  const field = fieldOf(write.refusal, codes, { number: "amount", amount: "amount", startDate: "startDate", endDate: "endDate" });
  const err = (f: string) => (field === f ? write.refusal?.message : null);
  const wallet = walletId || props.wallets[0]?.id || "";
  const subType = subTypeId || props.subTypes.find((c) => c.type === "monthly")?.id || props.subTypes[0]?.id || "";
  const txType = txTypeId || props.txTypes.find((c) => c.type === "expense")?.id || props.txTypes[0]?.id || "";

  return (
    <section aria-labelledby="new-sub-title" class="card">
      <h2 id="new-sub-title">New subscription</h2>
      {props.wallets.length === 0 && <p>Create a wallet first.</p>}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const body: Record<string, unknown> = {
            walletId: wallet,
            subscriptionTypeId: subType,
            transactionTypeId: txType,
            customRange: every.trim(),
            startDate: fromLocalInput(start),
            hasEnd,
            description,
            amount: amountText(amountTyped),
          };
          if (hasEnd && end) body.endDate = fromLocalInput(end);
          write.run(
            (key) => call<Subscription>("POST", "v1/subscription", { json: body, key }),
            () => {
              setDescription("");
              setAmount("");
              props.onCreated();
            },
            JSON.stringify(body),
          );
        }}
      >
        <Field id="sub-wallet" label="Wallet">
          {(a) => (
            <select {...a} value={wallet} onChange={(e) => setWalletId(e.currentTarget.value)}>
              {props.wallets.map((w) => <option value={w.id}>{w.name}</option>)}
            </select>
          )}
        </Field>
        <Field id="sub-description" label="Description" error={err("description")}>
          {(a) => <input {...a} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />}
        </Field>
        <Field id="sub-txtype" label="Kind">
          {(a) => (
            <select {...a} value={txType} onChange={(e) => setTxTypeId(e.currentTarget.value)}>
              {props.txTypes.map((c) => <option value={c.id}>{c.name}</option>)}
            </select>
          )}
        </Field>
        <Field id="sub-amount" label="Amount" error={err("amount")}>
          {(a) => <input {...a} inputMode="decimal" required value={amountTyped} onInput={(e) => setAmount(e.currentTarget.value)} />}
        </Field>
        <div class="pair">
          <Field id="sub-every" label="Every" error={err("customRange")}>
            {(a) => <input {...a} type="number" min="1" step="1" required value={every} onInput={(e) => setEvery(e.currentTarget.value)} />}
          </Field>
          <Field id="sub-type" label="Period">
            {(a) => (
              <select {...a} value={subType} onChange={(e) => setSubTypeId(e.currentTarget.value)}>
                {props.subTypes.map((c) => <option value={c.id}>{c.name}</option>)}
              </select>
            )}
          </Field>
        </div>
        <Field id="sub-start" label="First occurrence" error={err("startDate")}>
          {(a) => <input {...a} type="datetime-local" required value={start} onInput={(e) => setStart(e.currentTarget.value)} />}
        </Field>
        <div class="check">
          <input id="sub-hasend" type="checkbox" checked={hasEnd} onChange={(e) => setHasEnd(e.currentTarget.checked)} />
          <label for="sub-hasend">Ends on a date</label>
        </div>
        {hasEnd && (
          <Field id="sub-end" label="Last day" error={err("endDate")}>
            {(a) => <input {...a} type="datetime-local" required value={end} onInput={(e) => setEnd(e.currentTarget.value)} />}
          </Field>
        )}
        {!field && <Alert refusal={write.refusal} wait={write.wait} />}
        <Submit busy={write.busy} wait={write.wait} label="Add subscription" />
      </form>
    </section>
  );
}
