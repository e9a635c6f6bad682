import { useState } from "preact/hooks";
import { call } from "../api";
import { Alert, Heading, Submit, useWrite } from "../ui";

export function Account(props: { onSignOut: (notice: string) => void }) {
  const [asking, setAsking] = useState(false);
  const write = useWrite();
  return (
    <main>
      <Heading>Account</Heading>
      <section aria-labelledby="signout-title" class="card">
        <h2 id="signout-title">Sign out</h2>
        <p>Forgets the sign-in in this tab.</p>
        <button type="button" onClick={() => props.onSignOut("You are signed out.")}>
          Sign out
        </button>
      </section>
      <section aria-labelledby="deactivate-title" class="card danger">
        <h2 id="deactivate-title">Deactivate the account</h2>
        <p>After this, nobody can sign in to the account again, and its data can no longer be seen here.</p>
        {!asking && (
          <button type="button" class="danger" onClick={() => setAsking(true)}>
            Deactivate…
          </button>
        )}
        {asking && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              write.run(
                (key) => call("DELETE", "v1/auth/deactivate", { key }),
                () => props.onSignOut("The account is deactivated."),
              );
            }}
          >
            <p role="alert" class="warning">
              Really deactivate the account? This cannot be undone here.
            </p>
            <Alert refusal={write.refusal} wait={write.wait} />
            <Submit busy={write.busy} wait={write.wait} label="Yes, deactivate it" busyLabel="Deactivating…" />
            <button type="button" class="secondary" onClick={() => setAsking(false)}>
              Keep it
            </button>
          </form>
        )}
      </section>
    </main>
  );
}
