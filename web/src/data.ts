// Reads several screens share.
import type { Catalogue, Header, List, Result, Wallet } from "./api";
import { call } from "./api";

// Every wallet, for the choosers; a household has a handful.
export function allWallets(): Promise<Result<List<Wallet>>> {
  return call<List<Wallet>>("GET", "v1/wallet", { query: { rpp: 1000, sortBy: "name|asc" } });
}

export function transactionTypes(): Promise<Result<Catalogue[] | null>> {
  return call<Catalogue[] | null>("GET", "v1/transaction-type");
}

export function subscriptionTypes(): Promise<Result<Catalogue[] | null>> {
  return call<Catalogue[] | null>("GET", "v1/subscription-type");
}

export function header(walletId?: string): Promise<Result<Header>> {
  return call<Header>("GET", "v1/wallet/wallet-header", { query: { walletId } });
}
