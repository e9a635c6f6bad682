import { useEffect, useRef, useState } from "preact/hooks";
import uPlot from "uplot";
import type { Forecast as ForecastAnswer, Result } from "../api";
import { call } from "../api";
import { allWallets } from "../data";
import { day, fromLocalInput, money } from "../format";
import { Alert, Field, Heading, Submit, fieldOf, useLoad, useWrite } from "../ui";

const codes = { "400401": "range" };

export function Forecast() {
  const wallets = useLoad(allWallets, []);
  const [walletId, setWalletId] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [step, setStep] = useState("day");
  const [answer, setAnswer] = useState<ForecastAnswer | null>(null);
  // A read, but through the same guard: one request at a time, a 429 waits.
  const read = useWrite();
  const ask = () =>
    read.run(
      (): Promise<Result<ForecastAnswer>> =>
        call<ForecastAnswer>("GET", "v1/wallet/forecast", {
          query: { walletId, from: fromLocalInput(from), to: fromLocalInput(to), step },
        }),
      (v) => setAnswer(v),
    );
  useEffect(() => {
    ask();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const rangeError = fieldOf(read.refusal, codes);

  return (
    <main>
      <Heading>Forecast</Heading>
      <p>The expected balance at the end of each step, with the subscriptions' coming occurrences.</p>
      <form
        class="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          ask();
        }}
      >
        <Field id="fc-wallet" label="Wallet">
          {(a) => (
            <select {...a} value={walletId} onChange={(e) => setWalletId(e.currentTarget.value)}>
              <option value="">All wallets</option>
              {(wallets.value?.items ?? []).map((w) => <option value={w.id}>{w.name}</option>)}
            </select>
          )}
        </Field>
        <Field id="fc-from" label="From" hint="Empty means now.">
          {(a) => <input {...a} type="date" value={from} onInput={(e) => setFrom(e.currentTarget.value)} />}
        </Field>
        <Field id="fc-to" label="To" hint="Empty means three months on." error={rangeError ? read.refusal?.message : null}>
          {(a) => <input {...a} type="date" value={to} onInput={(e) => setTo(e.currentTarget.value)} />}
        </Field>
        <Field id="fc-step" label="Step">
          {(a) => (
            <select {...a} value={step} onChange={(e) => setStep(e.currentTarget.value)}>
              <option value="day">Day</option>
              <option value="week">Week</option>
              <option value="month">Month</option>
            </select>
          )}
        </Field>
        <Submit busy={read.busy} wait={read.wait} label="Show forecast" busyLabel="Computing…" />
      </form>
      {!rangeError && <Alert refusal={read.refusal} wait={read.wait} />}
      {answer && <Chart answer={answer} />}
      {answer && (
        <details class="points">
          <summary>The points as a table</summary>
          <div class="scroll" tabIndex={0} role="region" aria-label="Forecast points">
            <table>
              <thead>
                <tr>
                  <th scope="col">End of step</th>
                  <th scope="col" class="num">Expected balance</th>
                </tr>
              </thead>
              <tbody>
                {answer.points.map((p) => (
                  <tr>
                    <td>{day(p.date)}</td>
                    <td class="num">{money(p.balance, answer.currency)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </details>
      )}
    </main>
  );
}

function Chart(props: { answer: ForecastAnswer }) {
  const box = useRef<HTMLDivElement>(null);
  const { points, currency } = props.answer;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const xs = points.map((p) => new Date(p.date).getTime() / 1000);
    const ys = points.map((p) => p.balance);
    const width = () => Math.max(280, el.clientWidth);
    const plot = new uPlot(
      {
        width: width(),
        height: 300,
        cursor: { focus: { prox: 30 } },
        legend: { live: true },
        series: [
          { label: "Date", value: (_u, v) => (v == null ? "" : day(new Date(v * 1000).toISOString())) },
          {
            label: "Expected balance",
            stroke: "#1f5fa8",
            width: 2,
            fill: "rgba(31,95,168,0.08)",
            value: (_u, v) => (v == null ? "" : money(v, currency)),
          },
        ],
        axes: [{}, { values: (_u, ticks) => ticks.map((t) => money(t, currency)), size: 90 }],
      },
      [xs, ys],
      el,
    );
    const resize = () => plot.setSize({ width: width(), height: 300 });
    window.addEventListener("resize", resize);
    return () => {
      window.removeEventListener("resize", resize);
      plot.destroy();
    };
  }, [points, currency]);
  const last = points[points.length - 1];
  return (
    <figure class="chart">
      <div
        ref={box}
        role="img"
        aria-label={
          last
            ? `Line chart of ${points.length} expected balances, ending at ${money(last.balance, currency)} on ${day(last.date)}`
            : "Empty chart"
        }
      />
      <figcaption>Expected balance; move the pointer over the chart to read a point.</figcaption>
    </figure>
  );
}
