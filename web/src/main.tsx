// The app's frame: the sign-in gate, the navigation between screens (kept in
// the address's fragment, so back and forward work) and the screens.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import "uplot/dist/uPlot.min.css";
import "./style.css";
import { onSignedOut, setToken, token } from "./api";
import { Account } from "./screens/account";
import { Forecast } from "./screens/forecast";
import { SignIn } from "./screens/signin";
import { Subscriptions } from "./screens/subscriptions";
import { Transactions } from "./screens/transactions";
import { Transfer } from "./screens/transfer";
import { Wallets } from "./screens/wallets";

const screens: [string, string][] = [
  ["#/wallets", "Wallets"],
  ["#/subscriptions", "Subscriptions"],
  ["#/forecast", "Forecast"],
  ["#/transfer", "Import and export"],
  ["#/account", "Account"],
];

function useHash(): string {
  const [hash, setHash] = useState(location.hash || "#/wallets");
  useEffect(() => {
    const f = () => setHash(location.hash || "#/wallets");
    window.addEventListener("hashchange", f);
    return () => window.removeEventListener("hashchange", f);
  }, []);
  return hash;
}

function App() {
  const [signedIn, setSignedIn] = useState(token() !== null);
  const [notice, setNotice] = useState("");
  const hash = useHash();
  const signOut = (message: string) => {
    setToken(null);
    setNotice(message);
    setSignedIn(false);
  };
  useEffect(() => onSignedOut(signOut), []);

  const title = screens.find(([h]) => hash.startsWith(h))?.[1] ?? (hash.startsWith("#/wallet/") ? "Wallet" : "Wallets");
  useEffect(() => {
    document.title = (signedIn ? title : "Sign in") + " · Household books";
  }, [signedIn, title]);

  if (!signedIn)
    return (
      <SignIn
        notice={notice}
        onSignedIn={() => {
          setNotice("");
          setSignedIn(true);
          location.hash = "#/wallets";
        }}
      />
    );

  let screen;
  if (hash.startsWith("#/wallet/")) screen = <Transactions key={hash} walletId={decodeURIComponent(hash.slice(9))} />;
  else if (hash.startsWith("#/subscriptions")) screen = <Subscriptions />;
  else if (hash.startsWith("#/forecast")) screen = <Forecast />;
  else if (hash.startsWith("#/transfer")) screen = <Transfer />;
  else if (hash.startsWith("#/account")) screen = <Account onSignOut={signOut} />;
  else screen = <Wallets />;

  return (
    <>
      <header class="top">
        <span class="brand">Household books</span>
        <nav aria-label="Main">
          <ul>
            {screens.map(([h, label]) => (
              <li>
                <a href={h} aria-current={hash.startsWith(h) || (h === "#/wallets" && hash.startsWith("#/wallet/")) ? "page" : undefined}>
                  {label}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <button type="button" class="secondary" onClick={() => signOut("You are signed out.")}>
          Sign out
        </button>
      </header>
      {screen}
    </>
  );
}

render(<App />, document.getElementById("app")!);
