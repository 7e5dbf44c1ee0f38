import { defineStore } from 'pinia'
import { markRaw, shallowReactive } from 'vue'
import { bookFromStored, storedBook, type AddressBook } from '../lib/group-addresses'
import { addressBookKey, readStored, removeStored, writeStored } from '../lib/storage'

// The group addresses imported per project, kept in local storage so that they outlive the
// connection and the program. A book is replaced whole and never watched deeply: it may hold
// tens of thousands of addresses.
export const useAddressBookStore = defineStore('addressBook', () => {
  // null: the project has none; absent: not read from storage yet.
  const books = shallowReactive(new Map<string, AddressBook | null>())

  function load(project: string) {
    if (books.has(project)) return
    const book = bookFromStored(readStored<unknown>(addressBookKey(project), null))
    books.set(project, book ? markRaw(book) : null)
  }

  function bookOf(project: string): AddressBook | null {
    return books.get(project) ?? null
  }

  // Saved first: a book that cannot be saved leaves the one before in place. False then.
  function replace(project: string, book: AddressBook): boolean {
    if (!writeStored(addressBookKey(project), storedBook(book))) return false
    books.set(project, markRaw(book))
    return true
  }

  function remove(project: string) {
    removeStored(addressBookKey(project))
    books.set(project, null)
  }

  return { books, load, bookOf, replace, remove }
})
