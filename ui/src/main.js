import './style.css';
import { start } from './ui/start.js';

start();
