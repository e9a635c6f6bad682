import { useState } from "preact/hooks";
import { call, setToken } from "../api";
import { Alert, Field, Heading, Submit, fieldOf, useWrite } from "../ui";

const loginFields = { "400103": "email", "400104": "password", "400106": "email" };
const registerFields = { "400101": "email" };

export function SignIn(props: { notice: string; onSignedIn: () => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const login = useWrite();

  const [username, setUsername] = useState("");
  const [newEmail, setNewEmail] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [created, setCreated] = useState("");
  const register = useWrite();

  const loginField = fieldOf(login.refusal, loginFields, { email: "email", password: "password" });
  const registerField = fieldOf(register.refusal, registerFields, { username: "username", email: "email", password: "password" });

  return (
    <main class="signin">
      <Heading>Household books</Heading>
      {props.notice && (
        <p class="notice" role="status">
          {props.notice}
        </p>
      )}
      <div class="columns">
        <section aria-labelledby="signin-title" class="card">
          <h2 id="signin-title">Sign in</h2>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              login.run(
                (key) =>
                  call<{ token: string }>("POST", "v1/auth/login", {
                    json: { email, password, rememberMe: remember },
                    key,
                    guarded: false,
                  }),
                (v) => {
                  if (!v.token) return;
                  setToken(v.token);
                  props.onSignedIn();
                },
              );
            }}
          >
            <Field id="login-email" label="Email" error={loginField === "email" ? login.refusal?.message : null}>
              {(a) => (
                <input {...a} type="email" autocomplete="username" required value={email}
                  onInput={(e) => setEmail(e.currentTarget.value)} />
              )}
            </Field>
            <Field id="login-password" label="Password" error={loginField === "password" ? login.refusal?.message : null}>
              {(a) => (
                <input {...a} type="password" autocomplete="current-password" required value={password}
                  onInput={(e) => setPassword(e.currentTarget.value)} />
              )}
            </Field>
            <div class="check">
              <input id="login-remember" type="checkbox" checked={remember}
                onChange={(e) => setRemember(e.currentTarget.checked)} />
              <label for="login-remember">Keep me signed in for two days</label>
            </div>
            {!loginField && <Alert refusal={login.refusal} wait={login.wait} />}
            <Submit busy={login.busy} wait={login.wait} label="Sign in" busyLabel="Signing in…" />
          </form>
        </section>

        <section aria-labelledby="register-title" class="card">
          <h2 id="register-title">Create an account</h2>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              setCreated("");
              register.run(
                (key) =>
                  call("POST", "v1/auth/register", {
                    json: { username, email: newEmail, password: newPassword },
                    key,
                    guarded: false,
                  }),
                () => {
                  setCreated(`The account for ${newEmail} is ready. Sign in with it.`);
                  setEmail(newEmail);
                  setNewPassword("");
                },
              );
            }}
          >
            <Field id="register-username" label="Name" error={registerField === "username" ? register.refusal?.message : null}>
              {(a) => (
                <input {...a} autocomplete="nickname" required value={username}
                  onInput={(e) => setUsername(e.currentTarget.value)} />
              )}
            </Field>
            <Field id="register-email" label="Email" error={registerField === "email" ? register.refusal?.message : null}>
              {(a) => (
                <input {...a} type="email" autocomplete="email" required value={newEmail}
                  onInput={(e) => setNewEmail(e.currentTarget.value)} />
              )}
            </Field>
            <Field id="register-password" label="Password" error={registerField === "password" ? register.refusal?.message : null}>
              {(a) => (
                <input {...a} type="password" autocomplete="new-password" required value={newPassword}
                  onInput={(e) => setNewPassword(e.currentTarget.value)} />
              )}
            </Field>
            {!registerField && <Alert refusal={register.refusal} wait={register.wait} />}
            {created && (
              <p class="notice" role="status">
                {created}
              </p>
            )}
            <Submit busy={register.busy} wait={register.wait} label="Create account" busyLabel="Creating…" />
          </form>
        </section>
      </div>
    </main>
  );
}
