import type { Header } from "../api";
import { money } from "../format";

// Last month's, this month's and next month's balance, as the header answers.
export function Balances(props: { header: Header | null; label: string }) {
  const h = props.header;
  return (
    <section class="balances" aria-label={props.label}>
      <dl>
        <div>
          <dt>End of last month</dt>
          <dd>{h ? money(h.lastMonth, h.currency) : "…"}</dd>
        </div>
        <div class="now">
          <dt>End of this month</dt>
          <dd>{h ? money(h.currentBalance, h.currency) : "…"}</dd>
        </div>
        <div>
          <dt>End of next month (expected)</dt>
          <dd>{h ? money(h.nextMonth, h.currency) : "…"}</dd>
        </div>
      </dl>
    </section>
  );
}
